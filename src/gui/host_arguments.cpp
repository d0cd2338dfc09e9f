/*
 * Turns the command line into a HostArguments by letting QCommandLineParser split the words, then
 * keeping the first problem found as the error text, or else the folder.
 */
#include "host_arguments.h"

#include <QCommandLineParser>
#include <QStringList>

namespace kestrin {

HostArguments ParseHostArguments(int argc, const char* const* argv) {
  QCommandLineParser parser;
  // "-platform" is one option, as Qt reads its own, not -p -l -a ...
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption php_dir(QStringLiteral("php-dir"), QString(), QStringLiteral("DIR"));
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  const QCommandLineOption version(QStringLiteral("version"));
  parser.addOptions({php_dir, help, version});
  QStringList words;
  for (int i = 0; i < argc; ++i) words.push_back(QString::fromLocal8Bit(argv[i]));

  HostArguments arguments;
  const bool parsed = parser.parse(words);
  // Read whether or not the parse succeeded, so help and version can be set together with an
  // error.
  arguments.help = parser.isSet(help);
  arguments.version = parser.isSet(version);
  if (!parser.unknownOptionNames().isEmpty()) {
    const QString name = parser.unknownOptionNames().first();
    // The name comes without its dashes, so they are put back by length: "x" is reported as -x,
    // "foo" as --foo even if typed -foo.
    arguments.error = "unknown option " + QString(name.size() == 1 ? "-" : "--").toStdString() +
                      name.toStdString();
  } else if (!parsed) {
    arguments.error = "--php-dir needs a value";  // the one way left to fail
  } else if (!parser.positionalArguments().isEmpty()) {
    arguments.error = "unexpected argument " + parser.positionalArguments().first().toStdString();
  } else if (parser.isSet(php_dir)) {
    // A repeated option is no error, the last one wins: --php-dir a --php-dir b gives b.
    const QString folder = parser.values(php_dir).last();
    // --php-dir= parses, with an empty value.
    if (folder.isEmpty()) {
      arguments.error = "--php-dir needs a value";
    } else {
      arguments.php_dir = folder.toStdString();
    }
  }
  return arguments;
}

}  // namespace kestrin
