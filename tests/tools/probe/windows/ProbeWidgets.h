#pragma once
// The "widgets" member that the dialog kinds of `letterbell-probe ui` print: every named
// widget of the dialog with its kind (edit, check, radio, button, combo, number, label),
// text or value (a password edit shows one "*" per character), enabled, visible and the
// page (tab) that holds it.

#include <QWidget>

#include <string>

// With `details`, a combo adds its items and a number its range, and group boxes and every
// other kind of button are listed too. The answer starts with a comma.
std::string DescribeDialogWidgets(QWidget& window, bool details);
