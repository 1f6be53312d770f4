#include "setup_window.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "dialog.h"
#include "install.h"
#include "platform/child_process.h"
#include "support/files.h"
#include "support/log.h"
#include "texts.h"

namespace kelo::setup {

namespace {

constexpr int kPrimary = 101;
constexpr int kSecondary = 102;
constexpr int kClientWidth = 680;
constexpr int kClientHeight = 492;
constexpr auto kAutoStartDelay = std::chrono::milliseconds(1700);
constexpr auto kPreviewStep = std::chrono::milliseconds(180);
constexpr guint kAutoBeginAfterMs = 100;
constexpr guint kAutoOpenAfterMs = 1100;

struct Colour {
  double r, g, b;
};
constexpr Colour rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }
constexpr Colour kBackground = rgb(12, 18, 28);
constexpr Colour kPanel = rgb(22, 33, 48);
constexpr Colour kAccent = rgb(164, 207, 245);
constexpr Colour kText = rgb(235, 242, 251);
constexpr Colour kMuted = rgb(151, 170, 194);
constexpr Colour kDisabledButton = rgb(48, 63, 82);
constexpr Colour kPressedButton = rgb(126, 161, 205);

struct FontSpec {
  int height;  // character height at 96 DPI, in pixels
  PangoWeight weight;
};
constexpr std::array<FontSpec, 4> kFonts = {{
    {12, PANGO_WEIGHT_NORMAL},
    {15, PANGO_WEIGHT_NORMAL},
    {30, PANGO_WEIGHT_SEMIBOLD},
    {14, PANGO_WEIGHT_SEMIBOLD},
}};
constexpr const char* kFontFamilies = "Segoe UI,Liberation Sans,DejaVu Sans,Sans";

// How text is laid into its rectangle.
enum TextFlags : unsigned {
  kTopLeft = 0,
  kWordBreak = 1,     // wrap at words, clipped at the bottom
  kPathEllipsis = 2,  // one line, the middle elided when too long
  kCentered = 4,      // one line, centred both ways
};

struct Rect {
  int left, top, right, bottom;
  bool contains(double x, double y) const { return x >= left && x < right && y >= top && y < bottom; }
};

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct FontFree {
  void operator()(PangoFontDescription* f) const { pango_font_description_free(f); }
};

struct Button {
  int id;
  Rect rect{};  // in device pixels
  bool enabled = true;
};

class SetupWindow {
 public:
  SetupWindow(bool autoMode, bool preview) : auto_(autoMode), preview_(preview) {}
  SetupWindow(const SetupWindow&) = delete;
  SetupWindow& operator=(const SetupWindow&) = delete;
  ~SetupWindow() {
    if (attempt_.joinable()) attempt_.join();
    // Nothing queued for this window may run once it is gone.
    while (g_source_remove_by_user_data(this)) {
    }
    if (hwnd_) {
      gtk_widget_destroy(hwnd_);
      g_object_unref(hwnd_);
    }
  }

  Result<int> run();

 private:
  // Geometry: a 96-DPI coordinate in device pixels.
  int px(double v) const { return static_cast<int>(v * scale_ + 0.5); }
  Rect rect(int l, int t, int r, int b) const { return {px(l), px(t), px(r), px(b)}; }

  void begin();
  void report(int percent, const std::string& status);
  void finishAttempt();
  void repaint() {
    if (area_) gtk_widget_queue_draw(area_);
  }
  void openApp();
  void destroy() {
    if (hwnd_) gtk_widget_destroy(hwnd_);
  }
  void activate(int id);

  void paint(cairo_t* cr);
  void drawButton(cairo_t* cr, const Button& b, const std::string& phase);
  void fill(cairo_t* cr, const Rect& r, Colour c);
  void text(cairo_t* cr, const std::string& s, size_t font, Colour c, unsigned flags, const Rect& r);

  Button* buttonAt(double x, double y);
  bool working() {
    std::lock_guard<std::mutex> g(mu_);
    return phase_ == "working";
  }

  static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean onPress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean onRelease(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean onMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean onKeyPress(GtkWidget*, GdkEventKey* e, gpointer self);
  static gboolean onKeyRelease(GtkWidget*, GdkEventKey* e, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);

  GtkWidget* hwnd_ = nullptr;
  GtkWidget* area_ = nullptr;
  Button primary_{kPrimary};
  Button secondary_{kSecondary};
  std::unique_ptr<GdkPixbuf, GObjectUnref> icon_;
  std::unique_ptr<GdkPixbuf, GObjectUnref> iconDrawn_;
  std::array<std::unique_ptr<PangoFontDescription, FontFree>, 4> fonts_;
  double scale_ = 1.0;
  int factor_ = 1;  // device pixels per logical pixel
  bool auto_;
  bool preview_;
  std::string installDir_;

  // Window-thread state of the buttons.
  int focused_ = kPrimary;
  int pressed_ = 0;  // the button held down, or 0
  bool pressedIn_ = false;

  std::mutex mu_;  // guards the five fields below
  std::string phase_ = "ready";
  int progress_ = 0;
  std::string status_ = texts::kStatusReady;
  std::string failure_;
  bool restored_ = false;  // the last installation brought kept clips data back
  int exitCode_ = 0;

  std::jthread attempt_;
};

// ----------------------------------------------------------------- building

std::unique_ptr<GdkPixbuf, GObjectUnref> loadIcon(int size) {
  const std::string_view svg = setupIconSvg();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("svg", nullptr);
  if (!loader) return nullptr;
  gdk_pixbuf_loader_set_size(loader, size, size);
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg.data()), svg.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf) g_object_ref(pixbuf);
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return std::unique_ptr<GdkPixbuf, GObjectUnref>(pixbuf);
}

Result<int> SetupWindow::run() {
  installDir_ = appDir();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return Error{fmt::format(fmt::runtime(texts::kWindowFailed),
                             std::string("cannot open display ") + (display ? display : ""))};
  }
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  factor_ = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
  const double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  scale_ = std::max(1.0, (dpi > 0 ? dpi : 96.0) / 96.0) * factor_;

  icon_ = loadIcon(px(128));
  if (!icon_) return Error{texts::kIconMissing};
  iconDrawn_.reset(gdk_pixbuf_scale_simple(icon_.get(), px(72), px(72), GDK_INTERP_HYPER));
  if (!iconDrawn_) return Error{texts::kIconMissing};

  for (size_t i = 0; i < kFonts.size(); ++i) {
    fonts_[i].reset(pango_font_description_from_string(kFontFamilies));
    pango_font_description_set_absolute_size(fonts_[i].get(), px(kFonts[i].height) * PANGO_SCALE);
    pango_font_description_set_weight(fonts_[i].get(), kFonts[i].weight);
  }

  // A dark title bar when the theme offers one; nothing depends on it.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  hwnd_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!hwnd_) return Error{texts::kOpenFailed};
  g_object_ref_sink(hwnd_);
  gtk_window_set_title(GTK_WINDOW(hwnd_), texts::kWindowTitle);
  gtk_window_set_resizable(GTK_WINDOW(hwnd_), FALSE);
  gtk_window_set_position(GTK_WINDOW(hwnd_), GTK_WIN_POS_CENTER);
  gtk_window_set_icon(GTK_WINDOW(hwnd_), icon_.get());
  g_signal_connect(hwnd_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(hwnd_, "destroy", G_CALLBACK(onDestroy), this);

  area_ = gtk_drawing_area_new();
  if (!area_) return Error{texts::kControlsFailed};
  const int width = (px(kClientWidth) + factor_ - 1) / factor_;
  const int height = (px(kClientHeight) + factor_ - 1) / factor_;
  gtk_widget_set_size_request(area_, width, height);
  gtk_widget_set_can_focus(area_, TRUE);
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                   GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
  g_signal_connect(area_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(onPress), this);
  g_signal_connect(area_, "button-release-event", G_CALLBACK(onRelease), this);
  g_signal_connect(area_, "motion-notify-event", G_CALLBACK(onMotion), this);
  g_signal_connect(area_, "key-press-event", G_CALLBACK(onKeyPress), this);
  g_signal_connect(area_, "key-release-event", G_CALLBACK(onKeyRelease), this);
  gtk_container_add(GTK_CONTAINER(hwnd_), area_);

  primary_.rect = rect(482, 404, 482 + 162, 404 + 42);
  secondary_.rect = rect(370, 404, 370 + 96, 404 + 42);

  gtk_widget_show_all(hwnd_);
  gtk_widget_grab_focus(area_);
  focused_ = kPrimary;

  if (auto_) {
    g_timeout_add(
        kAutoBeginAfterMs,
        +[](gpointer self) -> gboolean {
          static_cast<SetupWindow*>(self)->begin();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  gtk_main();

  std::lock_guard<std::mutex> g(mu_);
  return exitCode_;
}

// ----------------------------------------------------------------- attempts

void SetupWindow::begin() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (phase_ == "working") return;
    phase_ = "working";
    failure_.clear();
  }
  primary_.enabled = secondary_.enabled = false;
  pressed_ = 0;
  repaint();
  if (attempt_.joinable()) attempt_.join();
  attempt_ = std::jthread([this] {
    if (auto_) std::this_thread::sleep_for(kAutoStartDelay);
    Result<std::string> outcome = std::string();
    if (preview_) {
      for (int p : {10, 25, 40, 55, 70, 85, 100}) {
        report(p, texts::kStatusPreview);
        std::this_thread::sleep_for(kPreviewStep);
      }
    } else {
      outcome = install([this](int p, const std::string& s) { report(p, s); });
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!outcome) {
        logLine("KELO Setup could not finish: " + outcome.errorText());
        phase_ = "error";
        failure_ = outcome.errorText();
        status_ = texts::kStatusFailed;
        exitCode_ = 1;
      } else {
        phase_ = "done";
        progress_ = 100;
        status_ = texts::kStatusDone;
        exitCode_ = 0;
        restored_ = !outcome->empty();
      }
    }
    g_idle_add(
        +[](gpointer self) -> gboolean {
          static_cast<SetupWindow*>(self)->finishAttempt();
          return G_SOURCE_REMOVE;
        },
        this);
  });
}

void SetupWindow::report(int percent, const std::string& status) {
  {
    std::lock_guard<std::mutex> g(mu_);
    progress_ = percent;
    status_ = status;
  }
  g_idle_add(
      +[](gpointer self) -> gboolean {
        static_cast<SetupWindow*>(self)->repaint();
        return G_SOURCE_REMOVE;
      },
      this);
}

void SetupWindow::finishAttempt() {
  primary_.enabled = secondary_.enabled = true;
  repaint();
  bool done = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    done = phase_ == "done";
  }
  if (auto_ && done) {
    g_timeout_add(
        kAutoOpenAfterMs,
        +[](gpointer self) -> gboolean {
          static_cast<SetupWindow*>(self)->openApp();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

void SetupWindow::openApp() {
  if (!preview_) {
    auto child =
        ChildProcess::start({.argv = {files::join(installDir_, "KELO")}, .cwd = installDir_, .newSession = true});
    if (child) {
      child->release();
    } else {
      dialog(texts::kOpenCaption, texts::kOpenManually, DialogType::Warning);
    }
  }
  destroy();
}

void SetupWindow::activate(int id) {
  if (id == kPrimary) {
    bool done = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      done = phase_ == "done";
    }
    if (done) {
      openApp();
    } else {
      begin();
    }
  } else if (!working()) {
    destroy();
  }
}

// ----------------------------------------------------------------- painting

void SetupWindow::fill(cairo_t* cr, const Rect& r, Colour c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
  cairo_fill(cr);
}

void SetupWindow::text(cairo_t* cr, const std::string& s, size_t font, Colour c, unsigned flags, const Rect& r) {
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_font_description(layout, fonts_[font].get());
  pango_layout_set_text(layout, s.c_str(), static_cast<int>(s.size()));
  pango_layout_set_width(layout, width * PANGO_SCALE);
  if (flags & kWordBreak) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_ellipsize(layout, (flags & kPathEllipsis) ? PANGO_ELLIPSIZE_MIDDLE : PANGO_ELLIPSIZE_NONE);
  }
  if (flags & kCentered) pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  int textWidth = 0, textHeight = 0;
  pango_layout_get_pixel_size(layout, &textWidth, &textHeight);
  const double y = (flags & kCentered) ? r.top + (height - textHeight) / 2.0 : r.top;

  cairo_save(cr);
  cairo_rectangle(cr, r.left, r.top, width, height);
  cairo_clip(cr);
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_move_to(cr, r.left, std::floor(y));
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

void SetupWindow::paint(cairo_t* cr) {
  std::string phase, status, failure;
  int progress = 0;
  bool restored = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    restored = restored_;
    phase = phase_;
    progress = progress_;
    status = status_;
    failure = failure_;
  }

  fill(cr, rect(0, 0, 680, 492), kBackground);
  fill(cr, rect(0, 0, 680, 4), kAccent);

  cairo_save(cr);
  gdk_cairo_set_source_pixbuf(cr, iconDrawn_.get(), px(36), px(37));
  cairo_paint(cr);
  cairo_restore(cr);

  text(cr, texts::kProductName, 2, kText, kTopLeft, rect(126, 40, 486, 80));
  text(cr, std::string(texts::kTagline) + kSetupVersion, 0, kMuted, kTopLeft, rect(128, 82, 588, 106));

  const char* heading = texts::kHeadingReady;
  const char* sub = texts::kSubReady;
  if (phase == "working") {
    heading = texts::kHeadingWorking;
    sub = texts::kSubWorking;
  } else if (phase == "done") {
    heading = texts::kHeadingDone;
    sub = texts::kSubDone;
  } else if (phase == "error") {
    heading = texts::kHeadingError;
    sub = texts::kSubError;
  }
  text(cr, heading, 2, kText, kTopLeft, rect(36, 137, 644, 183));
  text(cr, sub, 1, kMuted, kTopLeft, rect(36, 190, 644, 220));

  fill(cr, rect(36, 236, 644, 318), kPanel);
  text(cr, texts::kAccountLabel, 0, kAccent, kTopLeft, rect(54, 249, 614, 269));
  text(cr, installDir_, 1, kText, kPathEllipsis, rect(54, 275, 619, 301));

  std::string info = preview_ ? texts::kPreviewLine : texts::kInfoLine;
  if (phase == "error") {
    info = failure;
  } else if (phase == "done" && restored) {
    info = texts::kClipsRestored;
  }
  text(cr, info, 0, kMuted, kWordBreak, rect(36, 332, 644, 372));

  fill(cr, rect(36, 380, 644, 384), kPanel);
  if (progress > 0) fill(cr, rect(36, 380, 36 + progress * 608 / 100, 384), kAccent);

  text(cr, status, 0, kMuted, kWordBreak, rect(36, 399, 370, 447));
  text(cr, texts::kFooter, 0, kMuted, kTopLeft, rect(36, 459, 644, 480));

  drawButton(cr, primary_, phase);
  drawButton(cr, secondary_, phase);
}

void SetupWindow::drawButton(cairo_t* cr, const Button& b, const std::string& phase) {
  Colour fillColour = kPanel;
  Colour textColour = kText;
  std::string label;
  if (b.id == kPrimary) {
    fillColour = kAccent;
    textColour = kBackground;
    if (phase == "working") {
      label = texts::kButtonInstalling;
    } else if (phase == "done") {
      label = preview_ ? texts::kButtonClosePreview : texts::kButtonOpen;
    } else if (phase == "error") {
      label = texts::kButtonTryAgain;
    } else {
      label = texts::kButtonInstall;
    }
  } else {
    label = (phase == "done" || phase == "error") ? texts::kButtonClose : texts::kButtonCancel;
  }
  if (!b.enabled) {
    fillColour = kDisabledButton;
    textColour = kMuted;
  }
  if (pressed_ == b.id && pressedIn_) fillColour = kPressedButton;
  fill(cr, b.rect, fillColour);
  text(cr, label, 3, textColour, kCentered, b.rect);
  if (focused_ == b.id && b.enabled && gtk_widget_has_focus(area_)) {
    const double inset = 4.5;
    const double dash = 1.0;
    cairo_save(cr);
    cairo_set_source_rgb(cr, textColour.r, textColour.g, textColour.b);
    cairo_set_line_width(cr, 1.0);
    cairo_set_dash(cr, &dash, 1, 0);
    cairo_rectangle(cr, b.rect.left + inset, b.rect.top + inset, b.rect.right - b.rect.left - 2 * inset,
                    b.rect.bottom - b.rect.top - 2 * inset);
    cairo_stroke(cr);
    cairo_restore(cr);
  }
}

// ------------------------------------------------------------------- events

Button* SetupWindow::buttonAt(double x, double y) {
  if (primary_.rect.contains(x, y)) return &primary_;
  if (secondary_.rect.contains(x, y)) return &secondary_;
  return nullptr;
}

gboolean SetupWindow::onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* w = static_cast<SetupWindow*>(self);
  // Everything is laid out in device pixels.
  cairo_scale(cr, 1.0 / w->factor_, 1.0 / w->factor_);
  w->paint(cr);
  return TRUE;
}

gboolean SetupWindow::onPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<SetupWindow*>(self);
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
  gtk_widget_grab_focus(w->area_);
  Button* b = w->buttonAt(e->x * w->factor_, e->y * w->factor_);
  if (!b || !b->enabled) return TRUE;
  w->pressed_ = b->id;
  w->pressedIn_ = true;
  w->focused_ = b->id;
  w->repaint();
  return TRUE;
}

gboolean SetupWindow::onMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
  auto* w = static_cast<SetupWindow*>(self);
  if (!w->pressed_) return FALSE;
  Button* b = w->buttonAt(e->x * w->factor_, e->y * w->factor_);
  const bool inside = b && b->id == w->pressed_;
  if (inside != w->pressedIn_) {
    w->pressedIn_ = inside;
    w->repaint();
  }
  return TRUE;
}

gboolean SetupWindow::onRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* w = static_cast<SetupWindow*>(self);
  if (e->button != 1 || !w->pressed_) return FALSE;
  const int id = w->pressed_;
  const bool inside = w->pressedIn_;
  w->pressed_ = 0;
  w->pressedIn_ = false;
  w->repaint();
  Button& b = id == kPrimary ? w->primary_ : w->secondary_;
  if (inside && b.enabled) w->activate(id);
  return TRUE;
}

gboolean SetupWindow::onKeyPress(GtkWidget*, GdkEventKey* e, gpointer self) {
  auto* w = static_cast<SetupWindow*>(self);
  switch (e->keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_Left:
    case GDK_KEY_Right:
      if (w->primary_.enabled || w->secondary_.enabled) {
        w->focused_ = w->focused_ == kPrimary ? kSecondary : kPrimary;
        w->repaint();
      }
      return TRUE;
    case GDK_KEY_space: {
      Button& b = w->focused_ == kPrimary ? w->primary_ : w->secondary_;
      if (b.enabled && !w->pressed_) {
        w->pressed_ = b.id;
        w->pressedIn_ = true;
        w->repaint();
      }
      return TRUE;
    }
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: {
      Button& b = w->focused_ == kPrimary ? w->primary_ : w->secondary_;
      if (b.enabled) w->activate(b.id);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

gboolean SetupWindow::onKeyRelease(GtkWidget*, GdkEventKey* e, gpointer self) {
  auto* w = static_cast<SetupWindow*>(self);
  if (e->keyval != GDK_KEY_space || !w->pressed_) return FALSE;
  const int id = w->pressed_;
  w->pressed_ = 0;
  w->pressedIn_ = false;
  w->repaint();
  Button& b = id == kPrimary ? w->primary_ : w->secondary_;
  if (b.enabled) w->activate(id);
  return TRUE;
}

gboolean SetupWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // While installing, the window cannot be closed.
  return static_cast<SetupWindow*>(self)->working() ? TRUE : FALSE;
}

void SetupWindow::onDestroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<SetupWindow*>(self);
  w->area_ = nullptr;
  gtk_main_quit();
}

}  // namespace

Result<int> runSetup(bool autoMode, bool preview) {
  SetupWindow window(autoMode, preview);
  return window.run();
}

}  // namespace kelo::setup
