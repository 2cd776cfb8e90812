// The build rewrites the byte array of each compiled QML file as a string literal
// (cmake/ZolvQmlByteString.cmake). A wrong byte would not fail loudly: the engine rejects a unit it
// cannot read and compiles the file's source instead. These checks decode the rewritten literal on
// their own and compare it, byte for byte, with the array it came from.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace test_compiled_qml_bytes {

using namespace Qt::StringLiterals;

namespace {

// Proves that the CMake rewrite of a byte array into a string literal loses nothing. A case wraps
// sample bytes in the source text of a compiled unit, parses that text with readArray, runs the
// script on it in a temporary folder and parses the result with readString, so both forms meet as
// a Split and can be compared. The last test runs no script and applies the same two readers to
// the file pairs in the build folder. Both readers return nothing for text they do not understand,
// so an unexpected format fails a test and cannot pass by accident.
const QByteArray kHead = "// /ui/Probe.qml\n#include <QtQml/qqmlprivate.h>\nnamespace QmlCacheGeneratedCode {\n"
                         "namespace _ui_Probe_qml {\nextern const unsigned char qmlData alignas(16) [];\n"
                         "extern const unsigned char qmlData alignas(16) [] =";
const QByteArray kTail = "QT_WARNING_PUSH\nQT_WARNING_DISABLE_MSVC(4573)\nextern const QQmlPrivate::AOTCompiledFunction "
                         "aotBuiltFunctions[] = { { 0, QMetaType::fromType<void>(), {}, nullptr } };QT_WARNING_POP\n}\n}\n";

// The array as qmlcachegen writes it: eight numbers a line, no comma after the last.
QByteArray qmlcachegenArray(const QByteArray &bytes)
{
    // kHead stops after "] =" and the brace is added here, so the refusal case without an array
    // can put a ';' in the same place.
    QByteArray text = kHead + " {\n\n";
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        // Where char is signed, a byte such as 0xff would reach number() as a negative value
        // without the cast.
        text += "0x" + QByteArray::number(static_cast<unsigned char>(bytes.at(i)), 16);
        // With 11 bytes the line breaks after i = 7 and the last byte, i = 10, gets no comma. With
        // exactly 8 bytes the last one is i = 7, so there is neither comma nor break.
        if (i + 1 < bytes.size())
            text += (i % 8 == 7) ? ",\n" : ",";
    }
    return text + "\n};\n" + kTail;
}

// Head ends right after "] =" and tail begins right after the closing ';' in both forms, so the
// array and the string of one unit must agree in all three parts.
struct Split
{
    QByteArray head;
    QByteArray bytes;
    QByteArray tail;
};

// Reads the numbers of a brace list.
std::optional<Split> readArray(const QByteArray &text)
{
    const qsizetype open = text.indexOf("] = {");
    const qsizetype close = text.indexOf("\n};", open);
    if (open < 0 || close < 0)
        return std::nullopt;
    // Of the five characters "] = {" the first three stay in the head; the numbers start at open +
    // 5, past the brace. At the other end close + 3 skips the newline, the brace and the ';'.
    Split split{text.left(open + 3), {}, text.mid(close + 3)};
    // An empty list or a trailing comma leaves an empty item, which fails to parse, so the whole
    // text is refused.
    for (QByteArray item : text.mid(open + 5, close - open - 5).split(',')) {
        item = item.trimmed();
        bool ok = false;
        // Base 0 lets toUInt take the 0x prefix but would also accept decimal and octal numbers,
        // hence the prefix check beside it.
        const uint value = item.toUInt(&ok, 0);
        if (!ok || !item.startsWith("0x") || value > 0xff)
            return std::nullopt;
        split.bytes.append(static_cast<char>(value));
    }
    return split;
}

// Reads the literals after "] =": only "\xHH" escapes inside quotes, up to the ';' that ends them.
std::optional<Split> readString(const QByteArray &text)
{
    const qsizetype equals = text.indexOf("] =");
    if (equals < 0)
        return std::nullopt;
    Split split{text.left(equals + 3), {}, {}};
    qsizetype at = equals + 3;
    // Outside quotes just spaces and newlines may stand between literals, so adjacent literals are
    // joined as the C++ compiler joins them.
    bool inQuotes = false;
    while (at < text.size()) {
        const char c = text.at(at);
        if (!inQuotes) {
            // A ';' counts as the end outside quotes alone. One that comes before any literal
            // yields an empty byte list, which the caller's comparison has to catch.
            if (c == ';') {
                split.tail = text.mid(at + 1);
                return split;
            }
            if (c == '"')
                inQuotes = true;
            else if (c != '\n' && c != ' ')
                return std::nullopt;
            ++at;
            continue;
        }
        if (c == '"') {
            inQuotes = false;
            ++at;
            continue;
        }
        // An escape takes the four characters at to at + 3, so one cut off by the end of the text
        // is refused, as is a plain character or another kind of escape.
        if (c != '\\' || at + 3 >= text.size() || text.at(at + 1) != 'x')
            return std::nullopt;
        bool ok = false;
        // For the escape \x34 the two characters from at + 2 are "34", which gives 0x34; at then
        // moves on by 4.
        const uint value = text.mid(at + 2, 2).toUInt(&ok, 16);
        if (!ok)
            return std::nullopt;
        split.bytes.append(static_cast<char>(value));
        at += 4;
    }
    // The text ended before a ';' was met, inside or outside quotes.
    return std::nullopt;
}

// The script of the source folder this build was configured from, as its cache records it.
QString scriptPath()
{
    // An unreadable cache or a missing key ends in an empty path, and the existence check in
    // initTestCase then fails.
    QFile cache(QStringLiteral(QT_TESTCASE_BUILDDIR "/CMakeCache.txt"));
    if (!cache.open(QIODevice::ReadOnly))
        return {};
    const QByteArray key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    while (!cache.atEnd()) {
        const QByteArray line = cache.readLine().trimmed();
        if (line.startsWith(key))
            return QDir(QString::fromUtf8(line.mid(key.size()))).filePath(u"cmake/ZolvQmlByteString.cmake"_s);
    }
    return {};
}

// Runs the rewrite on input; the output's text, or nothing when the script failed.
std::optional<QByteArray> rewrite(const QByteArray &input)
{
    // A fresh folder for each run means that a result found there was written by this run.
    QTemporaryDir folder;
    const QString in = folder.filePath(u"probe_array.cpp"_s);
    // The script is told the input through the list and nothing about this name. The result is
    // expected beside the input under its name without "_array", the pairing the built units
    // follow too.
    const QString out = folder.filePath(u"probe.cpp"_s);
    const QString list = folder.filePath(u"arrays.txt"_s);
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly) || file.write(input) != input.size())
        return std::nullopt;
    // Closing flushes the text to disk before the other process reads it.
    file.close();
    QFile listFile(list);
    if (!listFile.open(QIODevice::WriteOnly) || listFile.write(in.toUtf8() + '\n') <= 0)
        return std::nullopt;
    listFile.close();
    QProcess cmake;
    // CMake hands a definition to a script when it stands before -P, so the order of the arguments
    // matters.
    cmake.start(QStandardPaths::findExecutable(u"cmake"_s), {u"-DLIST="_s + list, u"-P"_s, scriptPath()});
    // A process that does not start, runs over 60 seconds, crashes or exits with an error gives
    // the same empty answer.
    if (!cmake.waitForFinished(60000) || cmake.exitStatus() != QProcess::NormalExit || cmake.exitCode() != 0)
        return std::nullopt;
    QFile result(out);
    if (!result.open(QIODevice::ReadOnly))
        return std::nullopt;
    return result.readAll();
}

// Taking int allows any byte to be written as a hex number; a brace list of char would reject 0x80
// as narrowing where char is signed.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (int value : values)
        bytes.append(static_cast<char>(value));
    return bytes;
}

} // namespace

class TestCompiledQmlBytes : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void rewriteKeepsEveryByte_data();
    void rewriteKeepsEveryByte();
    void rewriteRefusesWhatIsNoByteArray_data();
    void rewriteRefusesWhatIsNoByteArray();
    void builtUnitsHoldTheArraysBytes();
};

// Without the script or CMake every rewrite fails, which the refusals below would take for success.
void TestCompiledQmlBytes::initTestCase()
{
    QVERIFY2(QFile::exists(scriptPath()), qPrintable(scriptPath()));
    QVERIFY(!QStandardPaths::findExecutable(u"cmake"_s).isEmpty());
}

void TestCompiledQmlBytes::rewriteKeepsEveryByte_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QByteArray everyValue;
    for (int value = 0; value < 256; ++value)
        everyValue.append(static_cast<char>(value));
    // Forty bytes, '7' and 'a' in turn. A C++ \x escape swallows every hex digit that follows it,
    // so one of these left as a plain character after an escape would merge into it.
    QByteArray hexDigitsAfterEscapes;
    for (int i = 0; i < 40; ++i)
        hexDigitsAfterEscapes.append(i % 2 ? 'a' : '7');
    QTest::newRow("one byte") << bytesOf({0x42});
    // A one-digit number such as 0x7 has to come out as \x07, because readString expects two
    // digits.
    QTest::newRow("one-digit numbers") << bytesOf({0x0, 0x7, 0xf, 0x1});
    QTest::newRow("one full line") << bytesOf({0x71, 0x76, 0x34, 0x63, 0x64, 0x61, 0x74, 0x61});
    QTest::newRow("a line and a remainder")
        << bytesOf({0x71, 0x76, 0x34, 0x63, 0x64, 0x61, 0x74, 0x61, 0x36, 0x0, 0x0});
    QTest::newRow("every value") << everyValue;
    QTest::newRow("zeros at the end") << bytesOf({0x60, 0x58, 0x1, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0});
    QTest::newRow("hex digit characters") << hexDigitsAfterEscapes;
}

void TestCompiledQmlBytes::rewriteKeepsEveryByte()
{
    QFETCH(QByteArray, bytes);
    const QByteArray input = qmlcachegenArray(bytes);
    // The array reader is checked against the known bytes first, so that a later mismatch points
    // at the rewrite.
    const std::optional<Split> array = readArray(input);
    QVERIFY(array);
    QCOMPARE(array->bytes, bytes);

    const std::optional<QByteArray> output = rewrite(input);
    QVERIFY2(output, "the rewrite failed");
    const std::optional<Split> string = readString(*output);
    QVERIFY2(string, output->constData());
    QCOMPARE(string->bytes, bytes);
    // Equal heads and tails show that the rewrite left the code around the array as it was.
    QCOMPARE(string->head, array->head);
    QCOMPARE(string->tail, array->tail);
}

void TestCompiledQmlBytes::rewriteRefusesWhatIsNoByteArray_data()
{
    QTest::addColumn<QByteArray>("input");
    const QByteArray good = qmlcachegenArray(bytesOf({0x1, 0x2, 0x3}));
    QByteArray noEnd = good;
    // The tail constant holds no newline followed by "};", so the array's own end is the one thing
    // this removes.
    noEnd.replace("\n};", "\n");
    QByteArray wideNumber = good;
    // 0x200 is 512, over the largest byte value of 255.
    wideNumber.replace("0x2", "0x200");
    QByteArray name = good;
    name.replace("0x2", "kTwo");
    QTest::newRow("no array") << QByteArray(kHead + ";\n" + kTail);
    QTest::newRow("array without its end") << noEnd;
    QTest::newRow("number over a byte") << wideNumber;
    QTest::newRow("a name among the numbers") << name;
}

void TestCompiledQmlBytes::rewriteRefusesWhatIsNoByteArray()
{
    QFETCH(QByteArray, input);
    QVERIFY(!rewrite(input));
}

// The units this build compiled into the program: each rewritten file against the array that
// qmlcachegen wrote beside it.
void TestCompiledQmlBytes::builtUnitsHoldTheArraysBytes()
{
    const QDir folder(QStringLiteral(QT_TESTCASE_BUILDDIR "/apps/desktop/zolv_desktop_ui_qmlcache"));
    const QStringList arrays = folder.entryList({u"*_array.cpp"_s}, QDir::Files);
    // An empty folder would pass the loop without a single comparison, hence the lower bound.
    QVERIFY2(arrays.size() > 50, qPrintable(folder.path()));
    for (const QString &name : arrays) {
        QFile arrayFile(folder.filePath(name));
        QFile stringFile(folder.filePath(QString(name).replace(u"_array.cpp"_s, u".cpp"_s)));
        QVERIFY(arrayFile.open(QIODevice::ReadOnly));
        QVERIFY2(stringFile.open(QIODevice::ReadOnly), qPrintable(stringFile.fileName()));
        const std::optional<Split> array = readArray(arrayFile.readAll());
        const std::optional<Split> string = readString(stringFile.readAll());
        QVERIFY2(array && string, qPrintable(name));
        // Agreement on an empty or tiny array would prove little.
        QVERIFY2(array->bytes.size() > 16, qPrintable(name));
        QVERIFY2(array->bytes == string->bytes, qPrintable(name));
        QCOMPARE(string->tail, array->tail);
    }
}

} // namespace test_compiled_qml_bytes

QTEST_MAIN(test_compiled_qml_bytes::TestCompiledQmlBytes)
#include "test_compiled_qml_bytes.moc"
