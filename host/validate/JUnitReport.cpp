/*
 * Builds the JUnit document as one string, from the inside out: junitReport calls testCase for
 * each result, wraps the cases in a suite per library and puts the root element around the suites
 * last, because its attributes need the totals of the whole run. Text is kept raw until it enters
 * the markup, where xmlText escapes it once, either through attribute or directly for element
 * content. Finished markup must not go through xmlText again, or its own brackets would be
 * escaped.
 */
#include "JUnitReport.h"

#include <cstdio>

#include "../base/Paths.h"

namespace mphost {

namespace {

// The code point of the UTF-8 sequence at text[at], its length in `length`;
// -1 (length 1) for a byte that starts no well-formed sequence.
long decodeUtf8(const std::string& text, size_t at, size_t& length)
{
    // Bytes are read as unsigned because plain char may be signed: 0xE2 would then be negative and
    // pass the ASCII test below.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    length = 1;
    if (first < 0x80) {
        return first;
    }
    // The lead byte sets how many continuation bytes follow, which of its bits belong to the code
    // point, and the least value that length may encode.
    size_t count = 0;
    long point = 0;
    long least = 0;
    if ((first & 0xE0) == 0xC0) {
        count = 1, point = first & 0x1F, least = 0x80;
    } else if ((first & 0xF0) == 0xE0) {
        count = 2, point = first & 0x0F, least = 0x800;
    } else if ((first & 0xF8) == 0xF0) {
        count = 3, point = first & 0x07, least = 0x10000;
    } else {
        return -1;
    }
    // at + count is the index of the last continuation byte, so it has to lie inside the text
    // before the loop reads it.
    if (at + count >= text.size()) {
        return -1;  // cut short
    }
    for (size_t i = 1; i <= count; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return -1;
        }
        // Each continuation byte adds six bits. For E2 82 AC the point goes from 0x2 to 0x82 to
        // 0x20AC.
        point = point << 6 | (byte(at + i) & 0x3F);
    }
    // Well-shaped bytes can still be no valid UTF-8: C0 AF gives 0x2F, below the 0x80 a two-byte
    // form must reach; F4 90 80 80 gives 0x110000, past the last code point; ED A0 80 gives
    // 0xD800, a surrogate.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point < 0xE000)) {
        return -1;
    }
    // Set only on success. Every failure leaves the length at 1, so the caller steps over a single
    // byte and tries again at the next one.
    length = count + 1;
    return point;
}

// The character range of XML 1.0. Below the space only tab, line feed and carriage return pass;
// U+FFFE and U+FFFF are out although UTF-8 can encode them.
bool xmlHolds(long point)
{
    return point == 0x9 || point == 0xA || point == 0xD || (point >= 0x20 && point <= 0xD7FF) ||
           (point >= 0xE000 && point <= 0xFFFD) || (point >= 0x10000 && point <= 0x10FFFF);
}

std::string seconds(int64_t milliseconds)
{
    // Whole-number arithmetic with a literal point, so the locale cannot turn it into a comma:
    // 1234 gives "1.234" and 5 gives "0.005".
    char text[32];
    std::snprintf(text, sizeof(text), "%lld.%03lld", static_cast<long long>(milliseconds / 1000),
                  static_cast<long long>(milliseconds % 1000));
    return text;
}

// Starts with a space so that calls can be chained straight after an element's name. The value is
// escaped here, so callers pass it raw; the name is written as it is.
std::string attribute(const char* name, const std::string& value)
{
    return std::string(" ") + name + "=\"" + xmlText(value) + "\"";
}

// "OlkModules" for ".../OlkModules.dll": the class every case of a library
// is grouped under.
std::string stemOf(const std::string& path)
{
    const std::string name = fileNameOf(path);
    // Cuts at the first dot, so "a.b.dll" gives "a". Without a dot, find answers npos and substr
    // keeps the whole name.
    return name.substr(0, name.find('.'));
}

// Checks not run are added to the skipped ones, matching testCase, which writes both as skipped
// elements. Errors are a constant 0 because whatever counts as failed is written as a failure.
std::string countAttributes(const ResultTally& tally)
{
    return attribute("tests", std::to_string(tally.checks)) + attribute("failures", std::to_string(tally.failed)) +
           attribute("errors", "0") + attribute("skipped", std::to_string(tally.skipped + tally.notRun)) +
           attribute("time", seconds(tally.milliseconds));
}

std::string testCase(const CheckResult& result, const std::string& className)
{
    const std::string opening = "    <testcase" + attribute("name", result.check->identity) +
                                attribute("classname", className) + attribute("time", seconds(result.milliseconds));
    // Collects the children of the element; whether it stays empty decides the closing form at the
    // end.
    std::string xml;
    if (countsAsFailed(result.status)) {
        // What kind of fault, for a CI that groups failures by it.
        xml += "      <properties>\n        <property name=\"kind\"" + attribute("value", result.finding.kind) +
               "/>\n      </properties>\n";
    }
    if (result.status == Status::Skip) {
        xml += "      <skipped>" + xmlText(result.message) + "</skipped>\n";
    } else if (result.status == Status::NotRun) {
        // The type attribute is what tells a check that was not run from one that was skipped,
        // since both use the same element.
        xml += "      <skipped" + attribute("type", statusName(result.status)) + ">" + xmlText(result.message) +
               "</skipped>\n";
    } else if (countsAsFailed(result.status)) {
        // A death after the check is a failure of that check, its message
        // beginning "after the check:" (the schema CI servers hold the file
        // to has no attribute for it).
        xml += "      <failure" + attribute("type", statusName(result.status)) + attribute("message", result.message) +
               ">" +
               xmlText(std::string(statusName(result.status)) + ": " + result.message +
                       "\n\nCauses and fixes: " + result.check->row->explanation.causes) +
               "</failure>\n";
    }
    // Gathered unescaped and passed through xmlText once as a whole, so the line breaks added here
    // are escaped along with the rest.
    std::string output;
    for (const std::string& warning : result.warnings) {
        output += "warning: " + warning + "\n";
    }
    if (!result.reproducer.empty()) {
        output += "reproducer: " + result.reproducer + "\n";
    }
    for (const timing::KindFigures& figures : result.figures) {
        output += std::string(timing::kindName(figures.kind)) + ": " + std::to_string(figures.calls) +
                  " calls, median " + secondsText(figures.medianSeconds) + ", slowest " +
                  secondsText(figures.slowestSeconds) + " (" + figures.slowestCall + ")\n";
    }
    if (!output.empty()) {
        xml += "      <system-out>" + xmlText(output) + "</system-out>\n";
    }
    // A passing check with no warnings, reproducer or figures has no children and becomes one
    // self-closing line.
    return xml.empty() ? opening + "/>\n" : opening + ">\n" + xml + "    </testcase>\n";
}

}  // namespace

std::string xmlText(const std::string& text)
{
    std::string xml;
    // Walks by size and not to a terminator, so a zero byte inside the text is handled like other
    // control characters. Each round consumes at least one byte.
    for (size_t at = 0; at < text.size();) {
        size_t length = 1;
        const long point = decodeUtf8(text, at, length);
        char words[32];
        if (point < 0) {
            // A stray byte FF comes out as "[byte 0xFF]", which keeps its value readable in the
            // report.
            std::snprintf(words, sizeof(words), "[byte 0x%02X]", static_cast<unsigned char>(text[at]));
            xml += words;
        } else if (!xmlHolds(point)) {
            // Decoded correctly but barred from XML even as a character reference, so U+0001
            // becomes the plain words "[U+0001]".
            std::snprintf(words, sizeof(words), "[U+%04lX]", point);
            xml += words;
        } else {
            switch (point) {
            case '&':
                xml += "&amp;";
                break;
            case '<':
                xml += "&lt;";
                break;
            case '>':
                xml += "&gt;";
                break;
            case '"':
                xml += "&quot;";
                break;
            case '\'':
                xml += "&apos;";
                break;
            // Tabs and line breaks are written as references because an XML parser turns literal
            // ones in an attribute value into spaces, which would run a message of several lines
            // together.
            case '\t':
                xml += "&#9;";
                break;
            case '\n':
                xml += "&#10;";
                break;
            case '\r':
                xml += "&#13;";
                break;
            default:
                // Copies the whole sequence of length bytes, so a character of several bytes stays
                // intact.
                xml.append(text, at, length);
            }
        }
        at += length;
    }
    return xml;
}

std::string junitReport(const std::vector<LibraryResults>& libraries, uint32_t seed, const std::string& interrupted)
{
    ResultTally total;
    std::string suites;
    for (const LibraryResults& library : libraries) {
        ResultTally counts;
        std::string cases;
        // The library pointer is followed without a check, so each entry must have it set,
        // although the struct's default is null.
        const std::string className = stemOf(library.library->libraryPath);
        for (const CheckResult& result : library.results) {
            // The counts are taken from the same results that become cases, so a suite's numbers
            // agree with the cases listed in it.
            counts.count(result);
            cases += testCase(result, className);
        }
        suites += "  <testsuite" + attribute("name", library.library->libraryPath) + countAttributes(counts) + ">\n";
        suites +=
            "    <properties>\n      <property name=\"seed\"" + attribute("value", std::to_string(seed)) +
            "/>\n      <property name=\"description\"" + attribute("value", library.library->descriptionPath) + "/>\n" +
            (interrupted.empty() ? std::string()
                                 : "      <property name=\"interrupted\"" + attribute("value", interrupted) + "/>\n") +
            "    </properties>\n";
        // The cases follow the properties, and the suite's counts join the total only once its
        // last result is counted.
        suites += cases + "  </testsuite>\n";
        total.add(counts);
    }
    // The suites are inserted as they are, being finished markup; only the attribute values are
    // escaped here.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites" + attribute("name", "mphost validate") +
           attribute("tests", std::to_string(total.checks)) + attribute("failures", std::to_string(total.failed)) +
           attribute("errors", "0") + attribute("time", seconds(total.milliseconds)) + ">\n" + suites +
           "</testsuites>\n";
}

}  // namespace mphost
