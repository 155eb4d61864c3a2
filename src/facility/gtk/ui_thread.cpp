#include "facility/gtk/ui_thread.h"

#include <memory>

#include "facility/glib.h"

namespace ostrin::gtk {

void post_to_ui(std::function<void()> work) {
  using Work = std::function<void()>;
  auto owned = std::make_unique<Work>(std::move(work));
  // g_idle_add_full, not g_main_context_invoke: the latter runs the work on the calling
  // thread whenever the loop is not running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) noexcept -> gboolean {
        guarded("posted work", *static_cast<Work*>(data));
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) noexcept { delete static_cast<Work*>(data); });
}

}  // namespace ostrin::gtk
