/*
 * Checks platform::Hook and platform::ScopedHook. A Hook built from a plain function passes each
 * call on to its current target. A ScopedHook puts a replacement in place for exactly its own
 * lifetime and keeps, through previous(), what it replaced. Guards nest and end in reverse order,
 * and an empty replacement is refused before anything is swapped.
 */
#include "platform/scoped_hook.h"

#include <QTest>

#include <optional>

namespace {

using Lookup = QString(int key, const QString& prefix);

QString realLookup(int key, const QString& prefix) {
    return prefix + QString::number(key);
}

} // namespace

class tst_ScopedHook : public QObject {
    Q_OBJECT
private slots:
    void callsTheRealFunctionWithoutAGuard();
    void guardReplacesForItsLifetime();
    void nestedGuardsEndInReverseOrder();
    void emptyReplacementIsRefused();
};

void tst_ScopedHook::callsTheRealFunctionWithoutAGuard() {
    platform::Hook<Lookup> hook(realLookup);
    QCOMPARE(hook(7, QStringLiteral("k")), QStringLiteral("k7"));
}

void tst_ScopedHook::guardReplacesForItsLifetime() {
    platform::Hook<Lookup> hook(realLookup);
    QList<int> seen;
    {
        // The replacement captures seen by reference, so the keys it was called with can still be
        // checked after the guard is gone.
        const platform::ScopedHook guard(hook, [&](int key, const QString& prefix) {
            seen.append(key);
            return prefix.toUpper();
        });
        QCOMPARE(hook(1, QStringLiteral("ab")), QStringLiteral("AB"));
        QCOMPARE(hook(2, QStringLiteral("c")), QStringLiteral("C"));
    }
    QCOMPARE(seen, (QList<int>{1, 2}));
    // Past the closing brace the guard is destroyed and the real function answers again. The
    // replacement is not called any more, so seen stays at two entries.
    QCOMPARE(hook(3, QStringLiteral("k")), QStringLiteral("k3"));
    QCOMPARE(seen.size(), 2);
}

void tst_ScopedHook::nestedGuardsEndInReverseOrder() {
    platform::Hook<Lookup> hook(realLookup);
    const platform::ScopedHook outer(hook,
                                     [](int, const QString&) { return QStringLiteral("outer"); });
    {
        // A replacement that records and passes on reaches what was there before.
        const platform::ScopedHook<Lookup> inner(hook, [&](int key, const QString& prefix) {
            // inner appears inside its own initializer, so its type is written out rather than
            // deduced. The lambda only runs after construction, when previous() already holds the
            // outer replacement.
            return QStringLiteral("inner+") + inner.previous()(key, prefix);
        });
        QCOMPARE(hook(1, QString()), QStringLiteral("inner+outer"));
    }
    QCOMPARE(hook(1, QString()), QStringLiteral("outer"));
    // The outer guard's previous() is still the real function, which turns 5 and "k" into "k5".
    QCOMPARE(outer.previous()(5, QStringLiteral("k")), QStringLiteral("k5"));
}

void tst_ScopedHook::emptyReplacementIsRefused() {
    platform::Hook<Lookup> hook(realLookup);
    std::optional<platform::ScopedHook<Lookup>> guard;
    QVERIFY_THROWS_EXCEPTION(platform::EArgumentException,
                             guard.emplace(hook, std::function<Lookup>()));
    // emplace threw before the optional was engaged, and the hook still reaches the real function.
    QVERIFY(!guard);
    QCOMPARE(hook(4, QStringLiteral("k")), QStringLiteral("k4"));
}

QTEST_APPLESS_MAIN(tst_ScopedHook)
#include "tst_scoped_hook.moc"
