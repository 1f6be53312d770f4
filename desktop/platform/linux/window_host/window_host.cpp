// The window module: one undecorated GTK window holding a WebKitGTK web view
// that shows KELO's page. The window, the web view and every callback live on
// the thread that runs open(); other threads only read the atomics below or
// post work to the main loop with g_idle_add.

#include "platform/linux/window_host/window_host.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace {

// Runs one browser window from creation to destruction and hands its controls out as a table of C
// functions. openWindow() builds the window and stays in the GTK main loop until onDestroy() quits
// it. Requests to close or act are queued as idle callbacks, which look the window up again when
// they run, since it may be gone by then. All functions share the single HostState; its plain
// fields, among them the view and the timer, may be touched only on the window thread.
constexpr int kWidth = 1500;
constexpr int kHeight = 940;
constexpr GdkRGBA kBackground = {8 / 255.0, 11 / 255.0, 17 / 255.0, 1.0};

struct HostState {
  // Shared with other threads.
  std::atomic<GtkWidget*> window{nullptr};
  std::atomic<bool> visible{false};
  // Set by closeWindow() even when there is no window yet, so that openWindow() can honour it
  // later.
  std::atomic<bool> closeRequested{false};

  // Window thread only.
  WebKitWebView* view = nullptr;
  // Taken from the address openWindow() is given, not from where the view has gone since;
  // onPermission() compares the two.
  std::string pageOrigin;
  KeloWindowHooks hooks{};
  // Id of the pending timeout, or 0 when none is pending. It must never keep the id of a finished
  // source, because g_source_remove() expects a live one.
  guint timer = 0;
  // The maximised state asked for and not yet reported back by the window
  // manager, so that two quick toggles still alternate.
  std::optional<bool> maximizeWanted;
};

HostState& host() {
  static HostState state;
  return state;
}

// Cuts the text to the caller's buffer and always terminates it; a null or empty buffer is left
// alone.
void setError(char* error, size_t size, const std::string& text) {
  if (error && size) std::snprintf(error, size, "%s", text.c_str());
}

// Reduces an address to scheme, host and port, so that two pages of one server compare equal
// whatever their paths. A null address gives an empty string.
std::string originOf(const char* uri) {
  if (!uri) return {};
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (!origin) return {};
  gchar* text = webkit_security_origin_to_string(origin);
  std::string out = text ? text : "";
  g_free(text);
  webkit_security_origin_unref(origin);
  return out;
}

// Camera and location are refused without asking; the microphone is granted
// to the page KELO serves, so that dictation works. Everything else gets the
// engine's own answer.
gboolean onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    webkit_permission_request_deny(request);
    // TRUE tells WebKit that the request has been answered here.
    return TRUE;
  }
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // The camera test comes first, so a request for camera and microphone together is refused as a
    // whole.
    if (webkit_user_media_permission_is_for_video_device(media)) {
      webkit_permission_request_deny(request);
      return TRUE;
    }
    if (webkit_user_media_permission_is_for_audio_device(media) &&
        !webkit_user_media_permission_is_for_display_device(media)) {
      // Uses the address the view shows at this moment: after moving to another origin, the
      // microphone is refused.
      if (originOf(webkit_web_view_get_uri(view)) == host().pageOrigin) {
        webkit_permission_request_allow(request);
      } else {
        webkit_permission_request_deny(request);
      }
      return TRUE;
    }
  }
  return FALSE;
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  auto& h = host();
  if (event == WEBKIT_LOAD_FINISHED && h.hooks.navigated) h.hooks.navigated(h.hooks.context);
}

gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer) {
  // Only a report about the maximised state settles the pending wish; minimising or a focus change
  // leaves it in place.
  if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) host().maximizeWanted.reset();
  return FALSE;
}

void onHide(GtkWidget*, gpointer) { host().visible = false; }

// Clears the shared state before the loop ends, so that queued actions and status calls find no
// window. The timer has to go as well, or it could fire in a later main loop.
void onDestroy(GtkWidget*, gpointer) {
  auto& h = host();
  h.view = nullptr;
  h.window = nullptr;
  h.visible = false;
  if (h.timer) {
    g_source_remove(h.timer);
    h.timer = 0;
  }
  gtk_main_quit();
}

gboolean closeNow(gpointer) {
  // A close may be queued twice, by closeWindow() and by openWindow(); the second one finds a null
  // pointer and does nothing.
  if (GtkWidget* w = host().window.load()) gtk_widget_destroy(w);
  return G_SOURCE_REMOVE;
}

void startMoveUnderPointer(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return;
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The window manager takes the pointer over and moves the window while
  // the button stays down, as it does for a title bar.
  gtk_window_begin_move_drag(window, 1, x, y, gtk_get_current_event_time());
}

gboolean runAction(gpointer data) {
  auto& h = host();
  GtkWidget* widget = h.window.load();
  if (!widget) return G_SOURCE_REMOVE;
  GtkWindow* window = GTK_WINDOW(widget);
  switch (GPOINTER_TO_INT(data)) {
    case KELO_ACTION_MINIMIZE:
      gtk_window_iconify(window);
      break;
    case KELO_ACTION_MAXIMIZE: {
      // The window manager answers later, so the last wish outranks the reported state. On a
      // normal window the first toggle maximises and stores true; a second one before the report
      // reads true, restores the window and stores false.
      const bool maximized = h.maximizeWanted.value_or(gtk_window_is_maximized(window));
      if (maximized) {
        gtk_window_unmaximize(window);
      } else {
        gtk_window_maximize(window);
      }
      h.maximizeWanted = !maximized;
      break;
    }
    case KELO_ACTION_CLOSE:
      // Asks for a close as a window button would; GTK's default answer destroys the window, which
      // leads to onDestroy().
      gtk_window_close(window);
      break;
    case KELO_ACTION_DRAG:
      startMoveUnderPointer(window);
      break;
    default:
      break;
  }
  return G_SOURCE_REMOVE;
}

gboolean onTimer(gpointer) {
  auto& h = host();
  // Cleared before the hook runs, because the hook may call restartTimer(). Clearing it afterwards
  // would lose the new id, and keeping the old one would make restartTimer() remove the source
  // that is running now.
  h.timer = 0;
  if (h.hooks.timer) h.hooks.timer(h.hooks.context);
  return G_SOURCE_REMOVE;
}

void setIcons(GtkWindow* window, const unsigned char* png, size_t size) {
  if (!png || !size) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return;
  // The image is complete only once the loader has been closed without an error.
  if (gdk_pixbuf_loader_write(loader, png, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    // The loader owns this image, so the loader is released last, after the scaled copies are
    // made.
    GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader);
    GList* icons = nullptr;
    for (int side : {16, 24, 32, 48, 64, 128, 256}) {
      icons = g_list_append(icons, gdk_pixbuf_scale_simple(full, side, side, GDK_INTERP_BILINEAR));
    }
    gtk_window_set_icon_list(window, icons);
    // GTK keeps its own references to the icons, so the list and the references made here are
    // dropped.
    g_list_free_full(icons, g_object_unref);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

WebKitWebView* newWebView(const KeloWindowSpec& spec) {
  const std::string profile = spec.profileDir;
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", profile.c_str(), "base-cache-directory", (profile + "/Cache").c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Runs at document start in every frame, so the flag is there before the page's own scripts look
  // for it.
  WebKitUserScript* native = webkit_user_script_new("window.KELO_NATIVE=true;", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, native);
  webkit_user_script_unref(native);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "enable-media-stream", TRUE,  // the page's dictation records the microphone
      "javascript-can-open-windows-automatically", FALSE, "enable-mock-capture-devices",
      spec.mockMediaDevices ? TRUE : FALSE, nullptr);
  // Without GPU compositing the web process paints into shared memory: with
  // only a software renderer that is faster and takes far less memory than
  // compositing in software.
  if (!spec.compositing) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  // The view holds its own references to these three. The view itself is returned with a floating
  // reference, which gtk_container_add() takes over.
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  return view;
}

int openWindow(const KeloWindowSpec* spec, const KeloWindowHooks* hooks, char* error, size_t errorSize) {
  auto& h = host();
  // The program name and class are set before GTK starts, so that the window carries them from its
  // creation.
  g_set_prgname(spec->wmClass);
  gdk_set_program_class(spec->wmClass);
  // X11 first, also under XWayland, so that a second start can find the
  // window by its class.
  gdk_set_allowed_backends("x11,wayland");
  if (!gtk_init_check(nullptr, nullptr)) {
    setError(error, errorSize, "No display is available for the KELO window.");
    return KELO_OPEN_UNAVAILABLE;
  }
  // The hooks are copied, so the caller's struct is not needed later, but the context pointer
  // inside must stay valid until this function returns.
  h.hooks = *hooks;
  h.pageOrigin = originOf(spec->url);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!widget) {
    setError(error, errorSize, "Could not create KELO window: GTK refused the window.");
    return KELO_OPEN_FAILED;
  }
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, spec->title);
  gtk_window_set_decorated(window, FALSE);  // the page draws its own window buttons
  gtk_window_set_default_size(window, kWidth, kHeight);
  gtk_window_move(window, 0, 0);
  setIcons(window, spec->iconPNG, spec->iconSize);
  // Connected before the window is published in h.window, so whoever sees the pointer can rely on
  // onDestroy() to clear it.
  g_signal_connect(widget, "destroy", G_CALLBACK(onDestroy), nullptr);
  g_signal_connect(widget, "hide", G_CALLBACK(onHide), nullptr);
  g_signal_connect(widget, "window-state-event", G_CALLBACK(onWindowState), nullptr);
  h.window = widget;

  WebKitWebView* view = newWebView(*spec);
  if (!view) {
    gtk_widget_destroy(widget);
    setError(error, errorSize, "The web view could not be created.");
    return KELO_OPEN_NO_ENGINE;
  }
  webkit_web_view_set_background_color(view, &kBackground);
  g_signal_connect(view, "permission-request", G_CALLBACK(onPermission), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  h.view = view;

  webkit_web_view_load_uri(view, spec->url);
  gtk_widget_show_all(widget);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  h.visible = true;
  // A close asked for before the window existed still applies.
  if (h.closeRequested) g_idle_add(closeNow, nullptr);

  // Blocks here until onDestroy() calls gtk_main_quit().
  gtk_main();

  // From here on, no late event can reach the caller's context through the hooks.
  h.hooks = {};
  return KELO_OPEN_CLOSED;
}

// May be called from another thread. The flag is set before the window is looked up, while
// openWindow() stores the window before it reads the flag, so at least one side sees the other and
// queues the close.
void closeWindow() {
  auto& h = host();
  h.closeRequested = true;
  if (h.window.load()) g_idle_add(closeNow, nullptr);
}

// A window that is gone is never reported as visible. Either pointer may be null when the caller
// does not need that answer.
void windowStatus(int* exists, int* visible) {
  auto& h = host();
  const bool present = h.window.load() != nullptr;
  if (exists) *exists = present;
  if (visible) *visible = present && h.visible;
}

// Returns 1 when the action has been queued, which does not mean it was carried out: runAction()
// drops it if the window closes first. The range test relies on the action codes lying between
// MINIMIZE and DRAG.
int postAction(int code) {
  if (code < KELO_ACTION_MINIMIZE || code > KELO_ACTION_DRAG) return 0;
  if (!host().window.load()) return 0;
  return g_idle_add(runAction, GINT_TO_POINTER(code)) != 0;
}

// Fires once, and each call starts the wait anew: with 500 ms, a second call after 300 ms moves
// the hook to 800 ms after the first. Window thread only, since h.timer is not atomic.
void restartTimer(unsigned milliseconds) {
  auto& h = host();
  if (h.timer) g_source_remove(h.timer);
  h.timer = g_timeout_add(milliseconds, onTimer, nullptr);
}

// Carries the caller's callback across the asynchronous snapshot; snapshot() gives up ownership
// and onSnapshot() takes it back.
struct PendingSnapshot {
  KeloSnapshotDone done;
  void* context;
};

// Cairo delivers the PNG in pieces, which are joined in the string behind the out pointer.
cairo_status_t appendBytes(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void onSnapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(data));
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  std::string png;
  const bool ok = surface && cairo_surface_write_to_png_stream(surface, appendBytes, &png) == CAIRO_STATUS_SUCCESS;
  if (surface) cairo_surface_destroy(surface);
  if (ok) {
    // The bytes belong to the local string, so the callback must copy what it wants to keep. A
    // failure is reported as null with size 0, so a started snapshot still gets its answer.
    pending->done(pending->context, reinterpret_cast<const unsigned char*>(png.data()), png.size());
  } else {
    pending->done(pending->context, nullptr, 0);
  }
}

// A result of 1 promises a later call of done from the main loop; after 0 it is not called. Window
// thread only, as it reads h.view.
int snapshot(KeloSnapshotDone done, void* context) {
  auto& h = host();
  if (!h.view || !done) return 0;
  auto pending = std::make_unique<PendingSnapshot>(PendingSnapshot{done, context});
  webkit_web_view_get_snapshot(h.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               onSnapshot, pending.release());
  return 1;
}

}  // namespace

void keloShowExisting(const char* wmClass);       // x11_activate.cpp
int keloSoftwareGL(char* renderer, size_t size);  // gl_probe.cpp

// C linkage and default visibility let a loader find this function by its plain name. The table is
// static, so the pointer stays valid while the module is loaded.
extern "C" __attribute__((visibility("default"))) const KeloWindowHost* kelo_window_host(void) {
  static const KeloWindowHost table = {
      .abi = KELO_WINDOW_HOST_ABI,
      .open = openWindow,
      .close = closeWindow,
      .status = windowStatus,
      .action = postAction,
      .showExisting = keloShowExisting,
      .softwareGL = keloSoftwareGL,
      .restartTimer = restartTimer,
      .snapshot = snapshot,
  };
  return &table;
}
