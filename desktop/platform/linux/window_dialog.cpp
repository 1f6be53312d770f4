// Message boxes as GTK message dialogs. GTK is loaded at run time, like the
// window module, so that KELO can still say what is missing when the window
// module or the web engine cannot be loaded.

#include <dlfcn.h>

#include "platform/dialog.h"
#include "support/log.h"

#include <type_traits>

namespace kelo::platform {

namespace {

// The few GTK 3 calls a message box needs, with the values of GTK 3's stable
// interface: GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK.
constexpr int kModal = 1;
constexpr int kErrorMessage = 3;
constexpr int kOkButton = 1;

struct Gtk {
  using Widget = void;
  int (*initCheck)(int*, char***) = nullptr;
  Widget* (*messageDialogNew)(Widget*, int, int, int, const char*, ...) = nullptr;
  void (*setTitle)(Widget*, const char*) = nullptr;
  int (*run)(Widget*) = nullptr;
  void (*destroy)(Widget*) = nullptr;
  int (*eventsPending)() = nullptr;
  int (*mainIteration)() = nullptr;

  bool load() {
    // Never closed: GTK cannot be unloaded safely once initialised.
    void* lib = ::dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    auto sym = [lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      return fn != nullptr;
    };
    return sym(initCheck, "gtk_init_check") && sym(messageDialogNew, "gtk_message_dialog_new") &&
           sym(setTitle, "gtk_window_set_title") && sym(run, "gtk_dialog_run") && sym(destroy, "gtk_widget_destroy") &&
           sym(eventsPending, "gtk_events_pending") && sym(mainIteration, "gtk_main_iteration");
  }
};

}  // namespace

void dialog(DialogKind, const std::string& caption, const std::string& text) {
  Gtk gtk;
  if (!gtk.load() || !gtk.initCheck(nullptr, nullptr)) {
    logLine(caption + ": " + text);
    return;
  }
  Gtk::Widget* box = gtk.messageDialogNew(nullptr, kModal, kErrorMessage, kOkButton, "%s", text.c_str());
  gtk.setTitle(box, caption.c_str());
  gtk.run(box);
  gtk.destroy(box);
  // Let the display take the box away before the program goes on.
  while (gtk.eventsPending()) gtk.mainIteration();
}

}  // namespace kelo::platform
