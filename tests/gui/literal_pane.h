#pragma once

// The reference for the log pane: the run log's loop done literally on a second QPlainTextEdit.
// Each entry is inserted as it is, the lines are counted with every block laid out, and each
// DeleteFirstLine removes the first display line with one edit. Slow (quadratic), and exactly
// what the pane must end up with.

#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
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

  void BeginUpdate() override {}
  void EndUpdate() override {}
  void AppendLine(std::string_view entry) override {
    const QString text = DecodeLogText(entry.substr(0, entry.find('\0')));
    QTextCursor cursor(edit_.document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(has_lines_ ? "\n" + text : text);
    has_lines_ = true;
  }
  int LineCount() override { return has_lines_ ? LaidOutLines(edit_) : 0; }
  void DeleteFirstLine() override {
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
  void SetSelStart(int) override {}
  void ScrollLines(int, int) override {}

 private:
  QPlainTextEdit& edit_;
  bool has_lines_;
};

}  // namespace kestrin
