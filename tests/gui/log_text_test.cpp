// How the log shows the bytes of an entry: line by line, UTF-8 where a line is valid UTF-8 and
// Windows-1251 where it is not, whatever the other lines are.

#include "log_text.h"

#include <QStringDecoder>
#include <QTest>
#include <string>

namespace kestrin {

// Each _data slot supplies the rows for the slot of the same name. The first two tests compare the
// decoder with spelled-out text; the last takes the decoder's own result for the whole entry as
// its reference, so it relies on the others to show that result is right.
class LogTextTest : public QObject {
  Q_OBJECT

 private slots:
  void decodesLineByLine_data();
  void decodesLineByLine();
  void aLargeMixedEntry();
  void theEndDecodesAsInTheWhole_data();
  void theEndDecodesAsInTheWhole();
};

void LogTextTest::decodesLineByLine_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("shown");
  // The literal is split before "e" because a hex escape takes every hex digit after it: \x9fe
  // would be one escape.
  QTest::newRow("UTF-8 throughout") << QByteArray(
                                           "Gr\xc3\xbc\xc3\x9f"
                                           "e\r\n\xd0\x9f\xd1\x80\xd0\xb8")
                                    << QString::fromUtf8("Grüße\r\nПри");
  QTest::newRow("Windows-1251 throughout")
      << QByteArray("\xcf\xf0\xe8\n\xe2\xe5\xf2") << QString::fromUtf8("При\nвет");
  // The byte E9 would be é in Latin-1, but the fallback is Windows-1251, so й is expected.
  QTest::newRow("one Latin-1 line among UTF-8 lines, CR LF")
      << QByteArray(
             "Gr\xc3\xbc\xc3\x9f"
             "e\r\ncaf\xe9\r\n\xd0\x9f\xd1\x80\xd0\xb8")
      << QString::fromUtf8("Grüße\r\ncafй\r\nПри");
  QTest::newRow("a lone LF ends a line")
      << QByteArray("ok \xc3\xbc\n\xe0\xe1") << QString::fromUtf8("ok ü\nаб");
  QTest::newRow("a lone CR ends a line")
      << QByteArray("\xc3\xbc\r\xfc\r\xc3\xbc") << QString::fromUtf8("ü\rь\rü");
  // D0 9F together would be П. The break parts them, neither line is valid UTF-8 alone, and each
  // byte shows as its own Windows-1251 letter.
  QTest::newRow("a sequence cut by a line break")
      << QByteArray("\xd0\n\x9f") << QString::fromUtf8("Р\nџ");
  QTest::newRow("a sequence cut short at the end")
      << QByteArray("\xc3\xbc\nok\xd0") << QString::fromUtf8("ü\nokР");
  QTest::newRow("a leading BOM stays") << QByteArray(
                                              "\xef\xbb\xbf"
                                              "bom\n\xe9")
                                       << QString(QChar(0xFEFF)) + QString::fromUtf8("bom\nй");
  QTest::newRow("empty lines around")
      << QByteArray("\n\n\xe9\r\n\r\n\xc3\xa9\n") << QString::fromUtf8("\n\nй\r\n\r\né\n");
  QTest::newRow("empty") << QByteArray() << QString();
}

void LogTextTest::decodesLineByLine() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, shown);
  QCOMPARE(
      DecodeLogText(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))),
      shown);
}

void LogTextTest::aLargeMixedEntry() {
  // Runs of UTF-8 lines between single Windows-1251 lines, and one of each kind alternating.
  std::string bytes;
  QString shown;
  for (int i = 0; i < 20000; ++i) {
    // Below 10000 every seventh line is Windows-1251. From there on the even lines are too, and
    // the i % 7 rule still adds odd ones: 10012, 10013 and 10014 come in a row.
    const bool windows_1251 = i % 7 == 3 || (i >= 10000 && i % 2 == 0);
    bytes += windows_1251 ? "\xcf\xf0\xe8\xe2\xe5\xf2 "
                          : "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 ";
    bytes += std::to_string(i);
    bytes += i % 3 == 0 ? "\r\n" : "\n";
    shown += QString::fromUtf8("Привет ") + QString::number(i) + (i % 3 == 0 ? "\r\n" : "\n");
  }
  QCOMPARE(DecodeLogText(bytes), shown);
}

void LogTextTest::theEndDecodesAsInTheWhole_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::newRow("UTF-8 lines") << QByteArray(
      "Gr\xc3\xbc\xc3\x9f"
      "e\r\n\xd0\x9f\xd1\x80\xe6\xbc\xa2!\n");
  // From byte 5 the rest of the line, C3 BC, is valid UTF-8 by itself, yet must show as two
  // characters because E9 earlier makes the whole line Windows-1251.
  QTest::newRow("a Windows-1251 line that starts UTF-8-like")
      << QByteArray("\xc3\xbc\xc3\xbc\xe9\xc3\xbc\r\nok \xc3\xbc");
  QTest::newRow("a sequence cut short at the end") << QByteArray("\xc3\xbc\r\xc3\xbc\xd0");
  QTest::newRow("a leading BOM") << QByteArray(
      "\xef\xbb\xbf"
      "bom\r\n\xef\xbb\xbf"
      "x");
  // Starting at byte 1 falls between CR and LF; the checks then demand a line start of 1, just
  // after the CR.
  QTest::newRow("empty lines") << QByteArray("\r\n\n\r\r\n");
  QTest::newRow("four-byte sequences") << QByteArray("\xf0\x9f\x98\x80 \xf0\x9f\x98\x80\n\xf0");
}

void LogTextTest::theEndDecodesAsInTheWhole() {
  // From every byte on: a suffix of what the whole shows, from the next character's first byte,
  // in the line found.
  QFETCH(QByteArray, bytes);
  const std::string_view view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
  const QString whole = DecodeLogText(view);
  // The end itself is included: there the tail must be empty.
  for (std::size_t from = 0; from <= view.size(); ++from) {
    const LogTextTail tail = DecodeLogTextTail(view, from);
    QVERIFY2(whole.endsWith(tail.text), qPrintable(QString::number(from)));
    // A start inside a four-byte sequence moves on by three bytes at most.
    QVERIFY(tail.from >= from && tail.from < from + 4 && tail.from <= view.size());
    // Must hold before the subtraction below, which is unsigned.
    QVERIFY(tail.line_start <= from);
    const std::string_view before = view.substr(tail.line_start, from - tail.line_start);
    QVERIFY(before.find_first_of("\r\n") == std::string_view::npos);
    QVERIFY(tail.line_start == 0 || view[tail.line_start - 1] == '\n' ||
            view[tail.line_start - 1] == '\r');
    // It starts where the whole shows the character at tail.from: after the lines before and
    // the characters of its own line before it, one a byte where that line is not UTF-8.
    const QByteArrayView head(view.data() + tail.line_start,
                              static_cast<qsizetype>(tail.from - tail.line_start));
    // Validity is judged on the whole line, not on the part before the tail, which can be valid
    // when the line is not.
    const std::size_t line_end = view.find_first_of("\r\n", tail.from);
    const QByteArrayView line(
        view.data() + tail.line_start,
        static_cast<qsizetype>(std::min(line_end, view.size()) - tail.line_start));
    // With this flag a leading BOM stays as a character; dropped, it would make the count one
    // short.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    const qsizetype head_chars =
        line.isValidUtf8() ? QString(utf8.decode(head)).size() : head.size();
    // A suffix alone could be too short, so its position is checked too. In the "UTF-8-like" row
    // from byte 5, the whole has 13 characters and the tail 8, which leaves the 5 single-byte
    // characters before it.
    QCOMPARE(whole.size() - tail.text.size(),
             DecodeLogText(view.substr(0, tail.line_start)).size() + head_chars);
  }
}

}  // namespace kestrin

QTEST_APPLESS_MAIN(kestrin::LogTextTest)
#include "log_text_test.moc"
