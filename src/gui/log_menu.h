#pragma once

// The log pane's context menu: Qt's own entries for a read-only pane (Copy, Select All), then
// "Clear log" and "Save log as...". It opens by the mouse, the Menu key and Shift+F10. The log
// is saved only when the user asks, into the file the user picks; the host keeps no settings.

#include <QList>
#include <QString>
#include <functional>
#include <string_view>

class QAction;
class QByteArray;
class QMenu;
class QPoint;
class QWidget;

namespace kestrin {

class LogMemo;

// Asks for the file to save in, with the dialog's caption and a file name to start from; an
// empty name when the user cancels.
using SaveFileDialog =
    std::function<QString(QWidget* parent, const QString& caption, const QString& file_name)>;

// Replaces the file dialog, for tests that must not block; an empty dialog restores the default.
// Returns the dialog that was in place.
SaveFileDialog SetSaveFileDialog(SaveFileDialog dialog);

// Gives the pane the menu below in place of its own, and its keys; `more` (the window's own
// commands) follow its entries.
void InstallLogMenu(LogMemo& pane, QList<QAction*> more = {});

// Asks for a file through the dialog in place.
QString AskForSaveFile(QWidget* parent, const QString& caption, const QString& file_name);
// Writes `contents` into the file whole or not at all; a failure is reported ("Cannot save
// WHAT to FILE: why").
void SaveFile(QWidget* parent, const QString& file_name, const QByteArray& contents,
              const QString& what);
// The same for contents that come in pieces: `contents` gives each to the function it is passed,
// which writes it, so that contents of any size are saved in bounded memory. A failure of
// `contents` (thrown) leaves any file already there as it was too.
using ContentsInPieces =
    std::function<void(const std::function<void(std::string_view piece)>& write)>;
void SaveFile(QWidget* parent, const QString& file_name, const ContentsInPieces& contents,
              const QString& what);

// The pane's menu at a position of its viewport, the entries that wait shown first; the caller
// owns it.
QMenu* CreateLogMenu(LogMemo& pane, const QPoint& position);

// Empties the pane, the entries that wait in it included; it counts its lines afresh before the
// next entry.
void ClearLog(LogMemo& pane);

// Asks for a file and writes the pane's text, the entries that wait included, into it as UTF-8,
// one line per line of the pane.
// A failure is reported in the error report and leaves the pane, and any file already there,
// as they were.
void SaveLogAs(LogMemo& pane);

}  // namespace kestrin
