/* The floor of the window benchmark: the least a GTK 3 + WebKitGTK program
 * does to show a page the way KELO's window does. One window of KELO's size,
 * one web view with its data under DATA_DIR, the same start-of-document
 * script, and the same capture timing: CAPTURE is created 2.5 s after the
 * first completed load and then receives the web view's picture.
 *
 *   minimal_host [--no-compositing] URL DATA_DIR CAPTURE
 *
 * --no-compositing draws without GPU compositing and without the DMA-BUF
 * renderer. Built by bench/window.py into build/bench/. */

#include <fcntl.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static const char *capture_path;
static int capture_fd = -1;
static gboolean captured;

static cairo_status_t write_png(void *fd, const unsigned char *data, unsigned int length) {
  while (length > 0) {
    ssize_t n = write(*(int *)fd, data, length);
    if (n <= 0) return CAIRO_STATUS_WRITE_ERROR;
    data += n;
    length -= (unsigned int)n;
  }
  return CAIRO_STATUS_SUCCESS;
}

static void on_snapshot(GObject *view, GAsyncResult *result, gpointer unused) {
  (void)unused;
  cairo_surface_t *surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, NULL);
  if (surface) {
    cairo_surface_write_to_png_stream(surface, write_png, &capture_fd);
    cairo_surface_destroy(surface);
  }
  close(capture_fd);
}

static gboolean on_timer(gpointer view) {
  capture_fd = open(capture_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (capture_fd >= 0) {
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 NULL, on_snapshot, NULL);
  }
  return G_SOURCE_REMOVE;
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer unused) {
  (void)unused;
  if (event != WEBKIT_LOAD_FINISHED || captured) return;
  captured = TRUE;
  g_timeout_add(2500, on_timer, view);
}

int main(int argc, char **argv) {
  gboolean software = argc > 1 && strcmp(argv[1], "--no-compositing") == 0;
  if (software) {
    argc--;
    argv++;
  }
  if (argc != 4) {
    fputs("usage: minimal_host [--no-compositing] URL DATA_DIR CAPTURE\n", stderr);
    return 2;
  }
  capture_path = argv[3];
  if (software) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  gtk_init(NULL, NULL);

  char *cache = g_build_filename(argv[2], "Cache", NULL);
  WebKitWebsiteDataManager *data =
      webkit_website_data_manager_new("base-data-directory", argv[2], "base-cache-directory", cache, NULL);
  WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(data);
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  WebKitUserScript *script =
      webkit_user_script_new("window.KELO_NATIVE=true;", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  WebKitSettings *settings = webkit_settings_new();
  if (software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, NULL));

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1500, 940);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
