/*
 * Asks this process's access token who its user is. user_sid_text builds on the raw bytes from
 * token_information.
 */
#include "facility/win/user.h"

#include <sddl.h>

#include "facility/win/system.h"

namespace ostrin::win {

std::expected<std::vector<BYTE>, std::string> token_information(TOKEN_INFORMATION_CLASS kind) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return std::unexpected(last_error_text());
  const UniqueHandle token(raw);
  // The first call has no buffer and is expected to fail; it only reports the size needed, so the
  // size is tested and not the result.
  DWORD size = 0;
  ::GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  if (size == 0) return std::unexpected(last_error_text());
  std::vector<BYTE> buffer(size);
  if (!::GetTokenInformation(token.get(), kind, buffer.data(), size, &size))
    return std::unexpected(last_error_text());
  return buffer;
}

std::expected<std::string, std::string> user_sid_text() {
  auto user = token_information(TokenUser);
  if (!user) return std::unexpected(user.error());
  wchar_t* text = nullptr;
  // The Sid pointer leads into the bytes held by `user`, which must live until the conversion is
  // done.
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid, &text))
    return std::unexpected(last_error_text());
  std::string result = narrow(text);
  ::LocalFree(text);
  return result;
}

std::uint32_t relative_id(PSID sid) {
  const UCHAR count = *::GetSidSubAuthorityCount(sid);
  return count == 0 ? 0 : *::GetSidSubAuthority(sid, count - 1u);
}

}  // namespace ostrin::win
