// The user this process runs as, from its access token.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <windows.h>

namespace ostrin::win {

/// One fact of this process's token (TokenUser, TokenOwner) as the system lays it out.
std::expected<std::vector<BYTE>, std::string> token_information(TOKEN_INFORMATION_CLASS kind);

/// The user's SID as text ("S-1-5-21-…-1001").
std::expected<std::string, std::string> user_sid_text();

/// The last sub-authority of `sid`: the relative id, 1001 for a local user.
std::uint32_t relative_id(PSID sid);

}  // namespace ostrin::win
