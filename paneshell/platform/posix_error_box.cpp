// Where diagnostics go: the starter's streams, and the error box as a GTK
// message dialog over a hidden parent window.
#include <gtk/gtk.h>

#include <stdexcept>
#include <string>

#include "platform/platform.hpp"

namespace paneshell::platform {

void attach_parent_console() {}

void show_error_box(const std::string& title, const std::string& message) {
  // Unlike gtk_init, this reports a missing display instead of ending the process, so the caller
  // gets an exception.
  if (!gtk_init_check(nullptr, nullptr)) {
    throw std::runtime_error("the error box cannot be shown: no display");
  }
  GtkWidget* owner = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_hide(owner);
  // The message is an argument, not the format, so a "%s" inside it shows literally.
  GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(owner), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(box));
  // gtk_dialog_run leaves the box alive, and without GTK_DIALOG_DESTROY_WITH_PARENT it is not tied
  // to the owner's destruction.
  gtk_widget_destroy(box);
  gtk_widget_destroy(owner);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace paneshell::platform
