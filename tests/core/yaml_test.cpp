/*
 * Checks the YAML reader, which turns a text into a tree of nodes that keep their style, tag and
 * position. Parsing has three outcomes: an error text, success with no document, or a root node,
 * so tests check the result and then the pointer inside it before they touch the tree. Aliases
 * share nodes within the tree, and limits on depth, nodes and bytes keep a small text from
 * standing for a huge one.
 */
#include "core/yaml.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::core {
namespace {

using Kind = YamlNode::Kind;
using Style = YamlScalarStyle;

// Scans in document order, so a repeated key gives its first value. The reference points into the
// tree, so the parsed document must outlive it. A missing key throws and fails the test.
const YamlNode& value_of(const YamlNode& mapping, std::string_view key) {
    for (const auto& entry : mapping.entries) {
        if (entry.key->text == key) return *entry.value;
    }
    throw std::runtime_error("no such key");
}

TEST(YamlReader, KeepsStyleTagAndPositionOfScalars) {
    auto doc = parse_yaml_document(
        "plain: 8080\n"
        "single: '8080'\n"
        "double: \"a\\tb\"\n"
        "tilde: ~\n"
        "empty:\n"
        "tagged: !!str true\n"
        "custom: !mine x\n"
        "block: |\n"
        "  kept\n");
    ASSERT_TRUE(doc) << doc.error();
    ASSERT_TRUE(*doc);
    const YamlNode& root = **doc;
    ASSERT_EQ(root.kind, Kind::Mapping);
    struct Case {
        const char* key;
        std::string text;
        Style style;
        // The tag as written: `!!str` stays in its short form, and a value without a tag has an
        // empty one.
        std::string tag;
        std::size_t line;
        // Counted from 1: `plain: ` takes seven characters, so 8080 starts at column 8. A tagged
        // value is marked at its tag and a block scalar at its `|`.
        std::size_t column;
    };
    const Case cases[] = {
        {"plain", "8080", Style::Plain, "", 1, 8},
        {"single", "8080", Style::SingleQuoted, "", 2, 9},
        {"double", "a\tb", Style::DoubleQuoted, "", 3, 9},
        {"tilde", "~", Style::Plain, "", 4, 8},
        {"empty", "", Style::Plain, "", 5, 7},  // right after its key
        {"tagged", "true", Style::Plain, "!!str", 6, 9},
        {"custom", "x", Style::Plain, "!mine", 7, 9},
        {"block", "kept\n", Style::Literal, "", 8, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const YamlNode& n = value_of(root, c.key);
        EXPECT_EQ(n.kind, Kind::Scalar);
        EXPECT_EQ(n.text, c.text);
        EXPECT_EQ(n.style, c.style);
        EXPECT_EQ(n.tag, c.tag);
        EXPECT_EQ(n.mark.line, c.line);
        EXPECT_EQ(n.mark.column, c.column);
    }
    // A missing value and `~` both mean null in YAML, but the reader keeps them apart: the first
    // has no text, the second has the text `~`.
    EXPECT_TRUE(value_of(root, "empty").empty_value());
    EXPECT_FALSE(value_of(root, "tilde").empty_value());
    EXPECT_FALSE(value_of(root, "single").plain_untagged());
}

// A mapping is a list of entries, so the second `a` neither replaces the first nor causes an
// error.
TEST(YamlReader, KeepsRepeatedKeysInOrder) {
    auto doc = parse_yaml_document("a: 1\nb: 2\na: 3\n");
    ASSERT_TRUE(doc) << doc.error();
    const auto& entries = (*doc)->entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].key->text, "a");
    EXPECT_EQ(entries[2].value->text, "3");
}

TEST(YamlReader, AliasesShareTheAnchoredNode) {
    auto doc = parse_yaml_document("base: &b {x: 1}\nuse: [*b, *b]\nagain: &b 2\nlast: *b\n");
    ASSERT_TRUE(doc) << doc.error();
    const YamlNode& root = **doc;
    const YamlNode& use = value_of(root, "use");
    ASSERT_EQ(use.items.size(), 2u);
    EXPECT_EQ(use.items[0].get(), &value_of(root, "base"));
    EXPECT_EQ(use.items[1].get(), &value_of(root, "base"));
    // The size counts each alias in full, though the shared mapping exists once: 1 + 3 + 3 = 7.
    EXPECT_EQ(use.size, 7u);  // the sequence and two copies of a three-node mapping
    // A redefined anchor names its latest node.
    EXPECT_EQ(value_of(root, "last").text, "2");
}

TEST(YamlReader, EmptyStreamsHoldNoDocument) {
    for (const char* text : {"", "# just a comment\n", "\n\n"}) {
        SCOPED_TRACE(text);
        auto doc = parse_yaml_document(text);
        ASSERT_TRUE(doc) << doc.error();
        EXPECT_FALSE(*doc);
    }
    // An explicit marker opens a document even with nothing after it, so the result is an empty
    // node and not a null pointer.
    auto marker = parse_yaml_document("---\n");
    ASSERT_TRUE(marker && *marker);
    EXPECT_TRUE((*marker)->empty_value());
}

TEST(YamlReader, RefusesHostileAndBrokenDocuments) {
    // Ten levels of ten aliases each name 10^10 nodes in a few hundred bytes.
    std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level < 10; ++level) {
        std::string prev = "*a" + std::to_string(level - 1);
        laughs += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
        for (int i = 0; i < 10; ++i) laughs += (i ? ", " : "") + prev;
        laughs += "]\n";
    }
    // A few aliases of one large scalar: few nodes, many bytes.
    std::string copies = "big: &big " + std::string(1024 * 1024, 'x') + "\nlist: [";
    // Four aliases of 1 MiB make 4194304 bytes, exactly the limit; the fifth, at column 32, goes
    // over it.
    for (int i = 0; i < 500; ++i) copies += (i ? ", " : "") + std::string("*big");
    copies += "]\n";
    struct Case {
        const char* name;
        std::string text;
        // Only the start of the message has to match. Lines and columns count from 1, but the byte
        // offset counts from 0: six bytes, `a: caf`, precede the bad one at byte 6.
        std::string error_start;
    };
    const Case cases[] = {
        {"alias expansion", laughs, "aliases expand to more than 100000 nodes at line 5"},
        {"aliases of a large scalar", copies,
         "aliases expand to more than 4194304 bytes at line 2 column 32"},
        {"deep nesting", std::string(200, '['),
         "nesting deeper than 128 levels at line 1 column 129"},
        {"self-referencing alias", "a: &a [*a]\n", "unknown anchor `a` at line 1 column 8"},
        {"second document", "a\n---\nb\n", "more than one YAML document at line 2 column 1"},
        {"unclosed flow", "a: [1, 2\n", "did not find expected ',' or ']'"},
        {"control character", std::string("a: \x01\n"), "control characters are not allowed"},
        {"invalid UTF-8", "a: caf\xe9\n", "incomplete UTF-8 octet sequence at byte 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = parse_yaml_document(c.text);
        ASSERT_FALSE(doc);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(doc.error().rfind(c.error_start, 0), 0u) << doc.error();
    }
    // The limits are parameters: the same document passes with a larger budget.
    auto small = parse_yaml_document("a: &a [1, 2]\nb: [*a, *a]\n", {128, 5});
    // Each `*a` stands for three nodes, the sequence and its two items, so the two aliases add
    // six: a budget of five refuses them and one of six just fits.
    ASSERT_FALSE(small);
    EXPECT_TRUE(parse_yaml_document("a: &a [1, 2]\nb: [*a, *a]\n", {128, 6}));
}

}  // namespace
}  // namespace vesk::core
