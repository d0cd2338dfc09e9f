#pragma once

// The reference for the log pane: the run log's rule done literally on a second QPlainTextEdit.
// Each entry is inserted as it is; then, while the lines counted with every block laid out are
// more than the cap, the first display line is removed with one edit. Slow (quadratic), and
// exactly what the pane must end up with.

#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <cstdint>
#include <string_view>

#include "log_pane.h"
#include "log_text.h"

namespace kestrin {

// The display lines of a pane, with every block laid out.
inline int LaidOutLines(const QPlainTextEdit& edit) {
  const QTextDocument* doc = edit.document();
  auto* layout = qobject_cast<QPlainTextDocumentLayout*>(doc->documentLayout());
  int lines = 0;
  for (QTextBlock block = doc->firstBlock(); block.isValid(); block = block.next()) {
    layout->ensureBlockLayout(block);
    lines += block.layout()->lineCount();
  }
  return lines;
}

class LiteralPane : public LogPane {
 public:
  // holds_lines: the edit already holds lines (text set before).
  explicit LiteralPane(QPlainTextEdit& edit, bool holds_lines = false)
      : edit_(edit), has_lines_(holds_lines) {}

  void Append(LogEntry entry, std::int32_t max_lines) override {
    const QString text = DecodeLogText(JoinedEntry(entry));
    QTextCursor cursor(edit_.document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(has_lines_ ? "\n" + text : text);
    has_lines_ = true;
    while (LineCount() > max_lines) DeleteFirstLine();
  }
  int LineCount() const { return has_lines_ ? LaidOutLines(edit_) : 0; }

 private:
  void DeleteFirstLine() {
    QTextDocument* doc = edit_.document();
    QTextBlock first = doc->firstBlock();
    qobject_cast<QPlainTextDocumentLayout*>(doc->documentLayout())->ensureBlockLayout(first);
    QTextCursor cursor(doc);
    if (first.layout()->lineCount() > 1) {
      cursor.setPosition(first.layout()->lineAt(1).textStart(), QTextCursor::KeepAnchor);
    } else if (first.next().isValid()) {
      cursor.setPosition(first.next().position(), QTextCursor::KeepAnchor);
    } else {
      cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
      has_lines_ = false;
    }
    cursor.removeSelectedText();
  }

  QPlainTextEdit& edit_;
  bool has_lines_;
};

}  // namespace kestrin
