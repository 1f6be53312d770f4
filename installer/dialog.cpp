#include "dialog.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "support/files.h"
#include "support/json.h"

namespace kelo::setup {

namespace {

// The scripted answers of one run, read once; a process-wide record with its
// own lock.
struct Script {
  std::mutex mu;
  bool loaded = false;
  std::string path;
  std::vector<std::string> answers;
  size_t next = 0;
};

Script& script() {
  static Script s;
  return s;
}

DialogAnswer fallback(DialogType type) { return type == DialogType::Question ? DialogAnswer::No : DialogAnswer::Ok; }

// An answer from the script, when one is in use.
std::optional<DialogAnswer> scripted(const std::string& caption, const std::string& text, DialogType type) {
  Script& s = script();
  std::lock_guard<std::mutex> g(s.mu);
  if (!s.loaded) {
    s.loaded = true;
    const char* p = std::getenv("KELO_SETUP_DIALOG_SCRIPT");
    if (p && *p) {
      s.path = p;
      const auto content = files::read(s.path);
      std::string_view rest = content.ok() ? std::string_view(content.data) : std::string_view();
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) s.answers.push_back(line);
      }
    }
  }
  if (s.path.empty()) return std::nullopt;
  DialogAnswer answer = fallback(type);
  if (s.next < s.answers.size()) {
    const std::string& a = s.answers[s.next++];
    if (a == "yes") answer = DialogAnswer::Yes;
    if (a == "no") answer = DialogAnswer::No;
    if (a == "ok") answer = DialogAnswer::Ok;
  }
  Json record = {{"caption", caption},
                 {"text", text},
                 {"type", static_cast<int>(type)},
                 {"icon", dialogIcon(type)},
                 {"answer", static_cast<int>(answer)}};
  const std::string line = dumpCompact(record) + "\n";
  const int fd = ::open((s.path + ".log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
    ::close(fd);
  }
  return answer;
}

}  // namespace

const char* dialogIcon(DialogType type) {
  switch (type) {
    case DialogType::Error:
      return "dialog-error";
    case DialogType::Question:
      return "dialog-question";
    case DialogType::Warning:
      return "dialog-warning";
    case DialogType::Information:
      break;
  }
  return "dialog-information";
}

DialogAnswer dialog(const std::string& caption, const std::string& text, DialogType type) {
  if (auto answer = scripted(caption, text, type)) return *answer;
  if (!gtk_init_check(nullptr, nullptr)) {
    // No display to ask on: say it on the terminal and take the safe answer.
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    return fallback(type);
  }
  GtkMessageType kind = GTK_MESSAGE_INFO;
  GtkButtonsType buttons = GTK_BUTTONS_OK;
  switch (type) {
    case DialogType::Error:
      kind = GTK_MESSAGE_ERROR;
      break;
    case DialogType::Question:
      kind = GTK_MESSAGE_QUESTION;
      buttons = GTK_BUTTONS_YES_NO;
      break;
    case DialogType::Warning:
      kind = GTK_MESSAGE_WARNING;
      break;
    case DialogType::Information:
      kind = GTK_MESSAGE_INFO;
      break;
  }
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, kind, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
  gtk_window_set_icon_name(GTK_WINDOW(box), dialogIcon(type));
  // GTK 3 message dialogs show no image of their own: the type's icon goes
  // before the text, in the row that holds the message area.
  GtkWidget* row = gtk_widget_get_parent(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(box)));
  if (row && GTK_IS_BOX(row)) {
    GtkWidget* image = gtk_image_new_from_icon_name(dialogIcon(type), GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), image, 0);
    gtk_widget_show(image);
  }
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  const gint response = gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  while (gtk_events_pending()) gtk_main_iteration();
  if (type == DialogType::Question) return response == GTK_RESPONSE_YES ? DialogAnswer::Yes : DialogAnswer::No;
  return DialogAnswer::Ok;
}

}  // namespace kelo::setup
