#include "log_text.h"

#include <QStringDecoder>

namespace kestrin {

QString DecodeLogText(std::string_view bytes) {
  // Stateless, so that a sequence cut short at the end counts as an error; a leading BOM is
  // part of the entry and stays.
  static QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                       QStringDecoder::Flag::ConvertInitialBom);
  // Debian's Qt takes Windows-1251 from ICU; a build without ICU falls back to Latin-1.
  static QStringDecoder cp1251("windows-1251", QStringDecoder::Flag::Stateless);

  const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
  utf8.resetState();
  QString text = utf8.decode(view);
  if (!utf8.hasError()) return text;
  if (!cp1251.isValid()) return QString::fromLatin1(view);
  cp1251.resetState();
  return cp1251.decode(view);
}

}  // namespace kestrin
