#include <QtTest>
class A: public QObject{Q_OBJECT};
QTEST_MAIN(A)
#include "tst_windows_signed_in.moc"
