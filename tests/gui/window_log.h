#pragma once

// What the window tests read from the log pane: its lines, and those of the default run.

#include <QPlainTextEdit>
#include <QStringList>

namespace kestrin {

inline QStringList Lines(const QPlainTextEdit& pane) {
  return pane.toPlainText().split(u'\n');
}

// The run of test_1 with the default variable line.
inline const QStringList kDefaultRun = {
    "Append variables...",    "  $x = 1",        "  $y = 2",   "  $z = 3", "Execute ...",
    "  ... -> x=1, y=2, z=3", "Get $result ...", "  ... -> 6",
};

}  // namespace kestrin
