// Where the window opens: the rule that fits a window into a screen's available area, and the
// real window on the offscreen screen it runs on (registered on a screen where the design fits,
// and on one scaled by 2 where it does not).

#include "window_placement.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

#include "kestrin_host_main.h"
#include "report_recorder.h"

namespace kestrin {

// Checks the placement rule twice: first as plain rectangle arithmetic through FitIntoArea, then
// on a shown window's frame. Qt Test pairs the table with its test by the _data suffix and runs
// the test once per row. The window test takes its expected frame from FitIntoArea where the
// design does not fit, so there it relies on the table to prove the rule itself.
class WindowPlacementTest : public QObject {
  Q_OBJECT

 private slots:
  void fitIntoArea_data();
  void fitIntoArea();
  void windowOpensOnItsScreen();
};

void WindowPlacementTest::fitIntoArea_data() {
  QTest::addColumn<QRect>("available");
  QTest::addColumn<QRect>("wanted");
  QTest::addColumn<QRect>("placed");
  const QRect design(357, 104, 634, 557);
  QTest::newRow("fits: stays") << QRect(0, 0, 1280, 800) << design << design;
  QTest::newRow("fits exactly") << QRect(357, 104, 634, 557) << design << design;
  // The right edge decides: 800 - 634 = 166, while y stays at 104.
  QTest::newRow("too far right: moves left")
      << QRect(0, 0, 800, 800) << design << QRect(166, 104, 634, 557);
  QTest::newRow("too far down: moves up")
      << QRect(0, 0, 1280, 600) << design << QRect(357, 43, 634, 557);
  QTest::newRow("a panel above: moves down")
      << QRect(0, 120, 1280, 680) << design << QRect(357, 120, 634, 557);
  QTest::newRow("left of the area: moves right")
      << QRect(0, 0, 1280, 800) << QRect(-50, 10, 634, 557) << QRect(0, 10, 634, 557);
  // The width still fits, so x becomes 640 - 634 = 6; the height does not, so it is cut from 557
  // to 400 and y becomes 0.
  QTest::newRow("scaled by 2 on 1280 x 800: shrinks to the height, moves in")
      << QRect(0, 0, 640, 400) << design << QRect(6, 0, 634, 400);
  QTest::newRow("larger both ways: the whole area")
      << QRect(10, 20, 300, 200) << design << QRect(10, 20, 300, 200);
  QTest::newRow("a second screen to the right")
      << QRect(1280, 0, 1024, 768) << design << QRect(1280, 104, 634, 557);
  QTest::newRow("no area: as wanted") << QRect() << design << design;
}

void WindowPlacementTest::fitIntoArea() {
  QFETCH(QRect, available);
  QFETCH(QRect, wanted);
  QFETCH(QRect, placed);
  QCOMPARE(FitIntoArea(available, wanted), placed);
}

void WindowPlacementTest::windowOpensOnItsScreen() {
  // Declared before the window so that it outlives it and also catches reports made while the
  // window is destroyed.
  ReportRecorder recorder;
  TKestrinHostWin win;
  win.show();
  QVERIFY(QTest::qWaitForWindowExposed(&win));
  const QRect available = win.screen()->availableGeometry();
  const QRect frame = win.frameGeometry();
  // QRect's right() and bottom() are inclusive on both rectangles, so the differences are the
  // exact border widths.
  const QMargins margins(win.geometry().left() - frame.left(), win.geometry().top() - frame.top(),
                         frame.right() - win.geometry().right(),
                         frame.bottom() - win.geometry().bottom());
  // The position is the frame's, but 626 x 530 is the client size, so the borders are added;
  // borders of 8 by 27 in total would give the table's 634 x 557.
  const QRect design(QPoint(357, 104), QSize(626, 530).grownBy(margins));
  if (available.contains(design)) {
    QCOMPARE(frame, design);
    QCOMPARE(win.size(), QSize(626, 530));
  } else {
    QVERIFY2(available.contains(frame), qPrintable(QString("%1,%2 %3x%4")
                                                       .arg(frame.x())
                                                       .arg(frame.y())
                                                       .arg(frame.width())
                                                       .arg(frame.height())));
    // Containment alone would accept a frame anywhere inside the area; this pins the exact place
    // and size.
    QCOMPARE(frame, FitIntoArea(available, design));
  }
}

}  // namespace kestrin

QTEST_MAIN(kestrin::WindowPlacementTest)
#include "window_placement_test.moc"
