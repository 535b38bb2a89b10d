// A window handle: the platform does the work, on its main thread.
#include "runtime/window.hpp"

#include <utility>

#include "platform.hpp"

namespace runtime {

using detail::WindowAction;

// The handle shares ownership of the native window. The pointer must not be null, since label()
// and is_visible() dereference it without a check.
Window::Window(std::shared_ptr<detail::WindowNative> native) : native_(std::move(native)) {}

std::string Window::label() const {
  return detail::window_label(*native_);
}

// This and the other actions are const because they change the native window, not the handle. Each
// passes the shared pointer itself, while the two queries pass only a reference.
void Window::show() const {
  detail::window_act(native_, WindowAction::Show);
}
void Window::hide() const {
  detail::window_act(native_, WindowAction::Hide);
}
void Window::set_focus() const {
  detail::window_act(native_, WindowAction::Focus);
}
void Window::minimize() const {
  detail::window_act(native_, WindowAction::Minimize);
}
void Window::unminimize() const {
  detail::window_act(native_, WindowAction::Unminimize);
}
void Window::close() const {
  detail::window_act(native_, WindowAction::Close);
}
void Window::destroy() const {
  detail::window_act(native_, WindowAction::Destroy);
}
bool Window::is_visible() const {
  return detail::window_visible(*native_);
}

}  // namespace runtime
