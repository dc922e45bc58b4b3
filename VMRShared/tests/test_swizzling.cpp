/*
 * Checks a table of callable methods, found by class name, selector and an instance flag, and the
 * exchange of two entries in it. The fixture registers a small set of methods before each test and
 * removes them afterwards, since the table is shared by the whole process. Tests exchange entries,
 * then call through the table to see which behaviour a name now has. Failed exchanges are checked
 * by the name and reason of the exception and by both methods still behaving as before. A log
 * output collects the lines that a successful exchange writes.
 */
#include "Log.h"
#include "LogPackage.h"
#include "NSObject+VMR_Swizzling.h"
#include "TestSupport.h"

#include <QStringList>
#include <QTimer>
#include <gtest/gtest.h>

#include <mutex>

namespace {

// A plain struct with no methods of its own. Its behaviour exists only as table entries under the
// text "Greeter", which take the object as first argument.
struct Greeter {
    QString name;
};
using Greeting = QString(const Greeter*);

// Collects the lines of the logging package while a test wants them.
class CapturedLines : public LogOutput {
public:
    // The static initializer registers the output exactly once. Registering it for each test would
    // make every log line arrive several times and break the tests that count lines.
    static std::shared_ptr<CapturedLines> shared()
    {
        static auto output = [] {
            auto o = std::make_shared<CapturedLines>();
            LogPackage::shared().addOutput(o);
            return o;
        }();
        return output;
    }
    // Flushes first so that pending lines are included, then hands over the list and leaves it
    // empty. The lock must come after the flush: write() takes the same mutex and would block if
    // lines are delivered while it is held.
    QStringList take()
    {
        LogPackage::shared().flush();
        std::lock_guard guard(mutex_);
        return std::exchange(lines_, {});
    }

protected:
    void write(const QString& line, int) override
    {
        std::lock_guard guard(mutex_);
        lines_ << line;
    }

private:
    std::mutex mutex_;
    QStringList lines_;
};

class SwizzlingTest : public testing::Test {
protected:
    // Logging is switched on because one test looks for the line an exchange writes, and lines
    // left over from earlier tests are thrown away. All methods are registered anew, so an
    // exchange made by one test is not seen by the next.
    void SetUp() override
    {
        savedEnabled_ = vmr_loggingEnabled;
        savedLevel_ = applicationLogLevel;
        vmr_loggingEnabled = true;
        applicationLogLevel = 15;
        CapturedLines::shared()->take();

        // hello and goodbye share one signature and can be exchanged. helloTimes and nameLength
        // differ from it on purpose, for the mismatch test.
        VMRMethodTable::addMethod<Greeting>(u"Greeter"_qs, u"hello"_qs, true,
                                            [](const Greeter* g) { return "Hello " + g->name; });
        VMRMethodTable::addMethod<Greeting>(u"Greeter"_qs, u"goodbye"_qs, true,
                                            [](const Greeter* g) { return "Goodbye " + g->name; });
        VMRMethodTable::addMethod<QString(const Greeter*, int)>(
            u"Greeter"_qs, u"helloTimes"_qs, true, [](const Greeter* g, int n) { return g->name.repeated(n); });
        VMRMethodTable::addMethod<int(const Greeter*)>(u"Greeter"_qs, u"nameLength"_qs, true,
                                                       [](const Greeter* g) { return int(g->name.size()); });
        // False marks a class method. These take no object, so their signature is plain QString().
        VMRMethodTable::addMethod<QString()>(u"Greeter"_qs, u"species"_qs, false, [] { return u"greeter"_qs; });
        VMRMethodTable::addMethod<QString()>(u"Greeter"_qs, u"motto"_qs, false, [] { return u"be kind"_qs; });
    }
    // The flag must match the one used when adding, because instance and class methods are kept
    // apart. Only the common methods are removed here; a test that adds others removes them
    // itself.
    void TearDown() override
    {
        for (const char* s : {"hello", "goodbye", "helloTimes", "nameLength"})
            VMRMethodTable::removeMethod(u"Greeter"_qs, QString::fromLatin1(s), true);
        for (const char* s : {"species", "motto"})
            VMRMethodTable::removeMethod(u"Greeter"_qs, QString::fromLatin1(s), false);
        vmr_loggingEnabled = savedEnabled_;
        applicationLogLevel = savedLevel_;
    }

    // Looks the selector up at each call, so an exchange shows in the very next greeting.
    static QString greet(const QString& selector, const Greeter& g)
    {
        return VMRMethodTable::call<Greeting>(u"Greeter"_qs, selector, true, &g);
    }

    // Runs f and returns a copy of the exception it throws, so that name and reason can be
    // compared afterwards. Exceptions of other types pass through.
    template <typename F>
    static VMRException raised(F f)
    {
        try {
            f();
        } catch (const VMRException& e) {
            return e;
        }
        // ADD_FAILURE records the failure and carries on, which a function with a return value
        // needs. The empty exception returned next then fails the caller's comparisons as well.
        ADD_FAILURE() << "no exception";
        return VMRException({}, {});
    }

    bool savedEnabled_ = false;
    int savedLevel_ = 0;
};

TEST_F(SwizzlingTest, ExchangeSwapsBehaviourForEveryInstanceAndBackAgain)
{
    const Greeter ann{u"Ann"_qs}, bob{u"Bob"_qs};
    NSObjectVMR_Swizzling::swizzleMethod(u"Greeter"_qs, u"hello"_qs, u"goodbye"_qs);
    EXPECT_EQ(greet(u"hello"_qs, ann), u"Goodbye Ann"_qs);
    // The exchange happens in the table and not in an object, so a second instance is affected
    // too.
    EXPECT_EQ(greet(u"hello"_qs, bob), u"Goodbye Bob"_qs);
    EXPECT_EQ(greet(u"goodbye"_qs, ann), u"Hello Ann"_qs);
    // The exchange of two methods is logged once, not once for each direction.
    EXPECT_EQ(CapturedLines::shared()->take().join('\n').count(u"Swapping [Greeter hello] for [Greeter goodbye]"_qs),
              1);

    // Repeating the same exchange undoes it: hello holds the goodbye code at this point and gets
    // its own back.
    NSObjectVMR_Swizzling::swizzleMethod(u"Greeter"_qs, u"hello"_qs, u"goodbye"_qs);
    EXPECT_EQ(greet(u"hello"_qs, ann), u"Hello Ann"_qs);
    EXPECT_EQ(greet(u"goodbye"_qs, bob), u"Goodbye Bob"_qs);
}

TEST_F(SwizzlingTest, ClassMethodsExchangeWithClassAndInstanceMethods)
{
    NSObjectVMR_Swizzling::swizzleClassMethodWithClassMethod(u"Greeter"_qs, u"species"_qs, u"motto"_qs);
    EXPECT_EQ(VMRMethodTable::call<QString()>(u"Greeter"_qs, u"species"_qs, false), u"be kind"_qs);

    // A class method against an instance method of the same signature on another class.
    QTimer timer;
    // The key is the class name of the QTimer object, since the exchange below is given only the
    // object and has to find the class from it.
    VMRMethodTable::addMethod<QString()>(u"QTimer"_qs, u"label"_qs, true, [] { return u"tick"_qs; });
    NSObjectVMR_Swizzling::swizzleClassMethodWithInstanceMethodOn(u"Greeter"_qs, u"species"_qs, u"label"_qs, &timer);
    EXPECT_EQ(VMRMethodTable::call<QString()>(u"Greeter"_qs, u"species"_qs, false), u"tick"_qs);
    // species already answered "be kind" after the first exchange, so that is what label receives,
    // not the original "greeter".
    EXPECT_EQ(VMRMethodTable::call<QString()>(u"QTimer"_qs, u"label"_qs, true), u"be kind"_qs);
    EXPECT_EQ(VMRMethodDetail::methodOnInstance(&timer, u"label"_qs).description(), u"[QTimer label]"_qs);
    VMRMethodTable::removeMethod(u"QTimer"_qs, u"label"_qs, true);
}

TEST_F(SwizzlingTest, MissingMethodsCannotBeNamed)
{
    struct Case {
        bool instance;
        QString reason;
    };
    // The two blanks in the first text are intended: the word "static" is simply left empty for
    // instance methods.
    for (const Case& c : {Case{true, u"Cannot find  method wave on class Greeter"_qs},
                          Case{false, u"Cannot find static method wave on class Greeter"_qs}}) {
        // The constructor itself does the lookup and throws, so a detail for an unknown method
        // cannot be obtained.
        const VMRException e = raised([&] { VMRMethodDetail(u"Greeter"_qs, u"wave"_qs, c.instance); });
        EXPECT_EQ(e.name(), u"UnknownMethod"_qs);
        EXPECT_EQ(e.reason(), c.reason);
    }
    // An instance method is not found as a class method, nor the other way round.
    EXPECT_EQ(raised([] { VMRMethodDetail::methodOnClass(u"Greeter"_qs, u"hello"_qs); }).reason(),
              u"Cannot find static method hello on class Greeter"_qs);
    // hello exists but species is only a class method. The lookup fails before anything is
    // exchanged, which the greeting below confirms.
    EXPECT_EQ(raised([] { NSObjectVMR_Swizzling::swizzleMethod(u"Greeter"_qs, u"hello"_qs, u"species"_qs); }).name(),
              u"UnknownMethod"_qs);
    EXPECT_EQ(greet(u"hello"_qs, Greeter{u"Ann"_qs}), u"Hello Ann"_qs);
}

TEST_F(SwizzlingTest, SignatureMismatchLeavesBothMethodsAlone)
{
    // Differing in an argument, and in the return type only.
    for (const QString& other : {u"helloTimes"_qs, u"nameLength"_qs}) {
        const VMRException e =
            raised([&] { NSObjectVMR_Swizzling::swizzleMethod(u"Greeter"_qs, u"hello"_qs, other); });
        EXPECT_EQ(e.name(), u"SignatureMismatch"_qs);
        EXPECT_EQ(e.reason(),
                  stringWithFormat("Method arguments differ. Cannot replace [Greeter hello] with [Greeter %@]", other));
    }
    const Greeter ann{u"Ann"_qs};
    EXPECT_EQ(greet(u"hello"_qs, ann), u"Hello Ann"_qs);
    EXPECT_EQ((VMRMethodTable::call<QString(const Greeter*, int)>(u"Greeter"_qs, u"helloTimes"_qs, true, &ann, 2)),
              u"AnnAnn"_qs);
    // A refused exchange must not leave a line claiming that a swap took place.
    EXPECT_TRUE(CapturedLines::shared()->take().filter(u"Swapping"_qs).isEmpty());

    // Calling with the wrong type is refused rather than misread.
    EXPECT_EQ(raised([&] { VMRMethodTable::call<int(const Greeter*)>(u"Greeter"_qs, u"hello"_qs, true, &ann); }).name(),
              u"SignatureMismatch"_qs);
}

TEST_F(SwizzlingTest, EqualEncodingTextOverDifferentTypesIsAMismatch)
{
    // Both methods are given the same encoding text by hand while their C++ types are int() and
    // long(). Comparing the text alone would let them pass, so the types have to be compared too.
    VMRMethodTable::addMethod<int()>(u"Greeter"_qs, u"count"_qs, false, [] { return 1; }, "i@:");
    VMRMethodTable::addMethod<long()>(u"Greeter"_qs, u"total"_qs, false, [] { return 2L; }, "i@:");
    const VMRMethodDetail count = VMRMethodDetail::methodOnClass(u"Greeter"_qs, u"count"_qs);
    const VMRMethodDetail total = VMRMethodDetail::methodOnClass(u"Greeter"_qs, u"total"_qs);
    EXPECT_EQ(count.encoding(), QByteArray("i@:"));
    EXPECT_EQ(raised([&] { count.swizzleWith(&total); }).name(), u"SignatureMismatch"_qs);
    EXPECT_EQ(VMRMethodTable::call<int()>(u"Greeter"_qs, u"count"_qs, false), 1);
    VMRMethodTable::removeMethod(u"Greeter"_qs, u"count"_qs, false);
    VMRMethodTable::removeMethod(u"Greeter"_qs, u"total"_qs, false);
}

TEST_F(SwizzlingTest, MissingEncodingsAndNilReplacement)
{
    // The signature equals that of hello, so the empty encoding is the only thing that can stop
    // the exchange.
    VMRMethodTable::addMethod<Greeting>(u"Greeter"_qs, u"mystery"_qs, true, [](const Greeter*) { return u"?"_qs; },
                                        QByteArray());
    const VMRMethodDetail hello = VMRMethodDetail::methodOnInstance(u"Greeter"_qs, u"hello"_qs);
    const VMRMethodDetail mystery = VMRMethodDetail::methodOnInstance(u"Greeter"_qs, u"mystery"_qs);

    // Tried in both directions, because the reason names the role of the method without an
    // encoding: the one being replaced here, the replacement further down.
    VMRException e = raised([&] { mystery.swizzleWith(&hello); });
    EXPECT_EQ(e.name(), u"SignatureProblem"_qs);
    EXPECT_EQ(e.reason(),
              u"The signature encoding on [Greeter mystery] (the method being replaced) is nil. Cannot swap"_qs);
    e = raised([&] { hello.swizzleWith(&mystery); });
    EXPECT_EQ(e.name(), u"SignatureProblem"_qs);
    EXPECT_EQ(e.reason(), u"The signature encoding on [Greeter mystery] (the replacement) is nil. Cannot swap"_qs);

    // A null replacement is reported by returning false, not by an exception, and changes nothing.
    EXPECT_FALSE(hello.swizzleWith(nullptr));
    EXPECT_EQ(greet(u"hello"_qs, Greeter{u"Ann"_qs}), u"Hello Ann"_qs);
    EXPECT_EQ(greet(u"mystery"_qs, Greeter{u"Ann"_qs}), u"?"_qs);
    VMRMethodTable::removeMethod(u"Greeter"_qs, u"mystery"_qs, true);
}

} // namespace
