// The floor of the shell benchmark: a bare WebKitGTK window of the same size
// that opens the page from its file and, once it has loaded, calls the page's
// refresh(), which posts one message to the host's message handler. No bridge,
// no workers, no page server, no stored web data. Usage: bare_webkit PAGE
#include <webkit2/webkit2.h>

namespace {
void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED)
    webkit_web_view_evaluate_javascript(view, "refresh()", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    g_printerr("usage: bare_webkit PAGE\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "qel Corvane");
  gtk_window_set_default_size(GTK_WINDOW(window), 1240, 900);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "host");
  g_signal_connect(content, "script-message-received::host", G_CALLBACK(on_message), nullptr);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);

  gchar* page = g_canonicalize_filename(argv[1], nullptr);
  gchar* uri = g_filename_to_uri(page, nullptr, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  g_free(page);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
