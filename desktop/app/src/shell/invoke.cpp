// The one way into the commands: every call of a page, whichever transport brought it, passes
// the same checks in the same order and is answered by the same handler.
#include "shell/internal.hpp"

namespace orbivel_desktop::shell {

void App::invoke(Invocation call, Reply reply) {
  if (call.origin != app_origin) {
    reply.reject_sentence("Command " + call.command + " not allowed by ACL");
    return;
  }
  if (impl_->admission) {
    if (auto refused = impl_->admission(call.window, call.origin, call.command)) {
      reply.reject_sentence(*refused);
      return;
    }
  }
  std::string name = call.command;
  if (!impl_->handler || !impl_->handler(std::move(call), reply)) {
    reply.reject_sentence("Command " + name + " not found");
  }
}

// The origin is read from the page the view shows at this moment: a page that navigated away
// from the app calls with its new origin and is refused.
void invoke_from(Window::Impl& window, Invocation call, Reply reply) {
  call.window = window.label;
  call.origin = origin_of(window.view ? webkit_web_view_get_uri(window.view) : nullptr);
  call.page = window.outbox->page();
  window.app->self->invoke(std::move(call), std::move(reply));
}

}  // namespace orbivel_desktop::shell
