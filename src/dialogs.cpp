#include "dialogs.h"

#include <cstddef>
#include <optional>
#include <utility>

#include "build_config.h"
#include "facility/sync.h"

namespace ostrin {

Task<bool> ask(Host& host, std::string message, std::string confirm, std::string cancel) {
  host.bring_main_to_front();
  auto [sender, receiver] = one_shot<bool>();
  // The host holds the only sender: a dialog it drops unanswered closes the one-shot.
  host.ask(build::kProductName, std::move(message), {std::move(confirm), std::move(cancel)},
           [sender = std::move(sender)](std::optional<std::size_t> button) {
             sender.send(button == std::size_t{0});
           });
  const std::optional<bool> answer = co_await receiver.receive();
  co_return answer.value_or(false);
}

Task<> tell(Host& host, std::string text) {
  host.bring_main_to_front();
  auto [sender, receiver] = one_shot<bool>();
  // The host holds the only sender: a dialog it drops closes the one-shot, which ends the wait.
  host.ask(build::kProductName, std::move(text), {std::string(kOk)},
           [sender = std::move(sender)](std::optional<std::size_t>) { sender.send(true); });
  co_await receiver.receive();
}

}  // namespace ostrin
