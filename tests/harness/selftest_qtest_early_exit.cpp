// A QtTest program that ends with status 0 in the middle of its second test
// function. CTest must count it failed.
#include <QtTest>

#include <cstdlib>

class EarlyExitTest : public QObject {
    Q_OBJECT
private slots:
    void aTestBeforeTheExitPasses() { QVERIFY(true); }
    void theProcessEndsWithStatusZeroHere() { exit(0); }
    void aTestAfterTheExitNeverRuns() { QVERIFY(true); }
};

QTEST_MAIN(EarlyExitTest)
#include "selftest_qtest_early_exit.moc"
