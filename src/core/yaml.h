#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vesk::core {

// A position in the document text; line and column count from 1.
struct YamlMark {
    std::size_t line = 1;
    std::size_t column = 1;
};

enum class YamlScalarStyle { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// One node of a parsed document. Aliases are resolved: an alias shares the node its anchor
// names, so the tree is a graph without cycles whose shared parts are read like copies.
struct YamlNode {
    enum class Kind { Scalar, Sequence, Mapping };
    struct Entry {
        std::shared_ptr<const YamlNode> key;
        std::shared_ptr<const YamlNode> value;
    };

    Kind kind = Kind::Scalar;
    std::string text;  // scalars only, exactly as the document gives it
    YamlScalarStyle style = YamlScalarStyle::Plain;
    std::string tag;  // "" when none; core tags as "!!str", "!!int", ...
    std::vector<std::shared_ptr<const YamlNode>> items;  // sequences
    std::vector<Entry> entries;  // mappings, in document order, repeats kept
    YamlMark mark;               // where the node starts
    std::size_t size = 1;        // nodes in this subtree, aliases counted expanded
    std::size_t bytes = 0;       // scalar text in this subtree, aliases counted expanded

    // A plain scalar without a tag: its meaning comes from its text alone.
    bool plain_untagged() const {
        return kind == Kind::Scalar && style == YamlScalarStyle::Plain && tag.empty();
    }
    // A key followed by nothing: a plain, untagged, empty scalar (unlike "~" or "''").
    bool empty_value() const { return plain_untagged() && text.empty(); }
};

// Guards against hostile documents: nesting depth (the tree is freed recursively) and the
// number of nodes that aliases stand for (a few lines of aliases can name billions).
struct YamlLimits {
    std::size_t max_depth = 128;
    std::size_t max_alias_nodes = 100'000;
    // Text that aliases stand for, in bytes: a few aliases of one large scalar would otherwise
    // copy it many times over in whatever reads the tree.
    std::size_t max_alias_bytes = 4 * 1024 * 1024;
};

// Parses a text that holds at most one YAML document (UTF-8). Gives nullptr for a text without
// any document (empty, comments only); fails, with a message that ends in the position, on a
// syntax error, a second document, an undefined alias or a limit that is passed.
Result<std::shared_ptr<const YamlNode>, std::string> parse_yaml_document(std::string_view text,
                                                                         YamlLimits limits = {});

}  // namespace vesk::core
