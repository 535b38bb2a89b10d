#pragma once
// A window of the application, reached by its label. Callable from any thread:
// work is carried to the main thread.

#include <memory>
#include <string>

namespace runtime {

namespace detail {
struct WindowNative;
}

class Window {
 public:
  explicit Window(std::shared_ptr<detail::WindowNative> native);

  [[nodiscard]] std::string label() const;
  void show() const;
  void hide() const;
  void set_focus() const;
  void minimize() const;
  void unminimize() const;
  // A close request, as the window manager's.
  void close() const;
  void destroy() const;
  // Main thread only.
  [[nodiscard]] bool is_visible() const;

  [[nodiscard]] detail::WindowNative* native() const { return native_.get(); }

 private:
  std::shared_ptr<detail::WindowNative> native_;
};

}  // namespace runtime
