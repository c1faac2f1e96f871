/*
 * Turns the text of a single YAML document into a tree of shared nodes, using libyaml's event
 * stream. The parse loop pulls events through Parser into one reused Event and hands scalars,
 * collection starts and ends, and aliases to Builder, which keeps the open collections on a stack.
 * A node joins its parent only once it is complete, so sizes add up from the leaves to the root.
 * The first error ends the parse and comes back as text with its position in the input.
 */
#include "core/yaml.h"

#include <fmt/format.h>
#include <yaml.h>

#include <map>

namespace vesk::core {

namespace {

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

// libyaml counts lines and columns from 0, while messages and nodes count from 1.
YamlMark to_mark(const yaml_mark_t& mark) { return {mark.line + 1, mark.column + 1}; }

std::string position(const YamlMark& mark) {
    return fmt::format("at line {} column {}", mark.line, mark.column);
}

// A missing anchor or tag is null in libyaml and becomes an empty string, which the code below
// takes as none.
std::string text_of(const yaml_char_t* text) {
    return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Shortens a core schema tag, so tag:yaml.org,2002:str becomes !!str; other tags stay as they are,
// and no tag gives an empty string.
std::string short_tag(const yaml_char_t* raw) {
    std::string tag = text_of(raw);
    if (tag.starts_with(core_tag_prefix)) return "!!" + tag.substr(core_tag_prefix.size());
    return tag;
}

YamlScalarStyle to_style(yaml_scalar_style_t style) {
    switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return YamlScalarStyle::SingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return YamlScalarStyle::DoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE: return YamlScalarStyle::Literal;
    case YAML_FOLDED_SCALAR_STYLE: return YamlScalarStyle::Folded;
    case YAML_ANY_SCALAR_STYLE:
    case YAML_PLAIN_SCALAR_STYLE: return YamlScalarStyle::Plain;
    }
    return YamlScalarStyle::Plain;
}

// The UTF-8 byte-order mark that some editors put first in a file. libyaml skips it only while
// it detects the encoding itself, and the encoding is set here.
constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

class Parser {
public:
    // libyaml keeps a pointer to the input instead of copying it, so the bytes behind `text` must
    // outlive the parser.
    explicit Parser(std::string_view text) {
        if (text.starts_with(utf8_byte_order_mark)) {
            text.remove_prefix(utf8_byte_order_mark.size());
            skipped_ = utf8_byte_order_mark.size();
        }
        yaml_parser_initialize(&parser_);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    }
    ~Parser() { yaml_parser_delete(&parser_); }
    // The libyaml parser owns its buffers, so a copy would free them twice.
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The next event, or the parser's own error text.
    Result<void, std::string> next(yaml_event_t& event) {
        if (yaml_parser_parse(&parser_, &event) != 0) return {};
        return unexpected(error_text());
    }

private:
    std::string error_text() const {
        std::string problem =
            parser_.problem != nullptr ? parser_.problem : "unknown YAML syntax error";
        // Reader errors, such as malformed UTF-8, carry a byte offset instead of a mark. Adding
        // the skipped bytes makes it an offset into the caller's text: offset 10 behind a
        // byte-order mark is reported as 13.
        if (parser_.error == YAML_READER_ERROR) {
            return fmt::format("{} at byte {}", problem, parser_.problem_offset + skipped_);
        }
        std::string text = fmt::format("{} {}", problem, position(to_mark(parser_.problem_mark)));
        if (parser_.context != nullptr) {
            text +=
                fmt::format(", {} {}", parser_.context, position(to_mark(parser_.context_mark)));
        }
        return text;
    }

    yaml_parser_t parser_{};
    std::size_t skipped_ = 0;  // bytes before the text libyaml reads, for offsets in the file
};

// Owns what libyaml allocates for the current event. Pointers into the event die at the next
// reset(), so anything kept must be copied out first.
class Event {
public:
    Event() = default;
    ~Event() { yaml_event_delete(&event_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    yaml_event_t& get() { return event_; }
    // Frees the previous event before the parser fills it again.
    yaml_event_t& reset() {
        yaml_event_delete(&event_);
        event_ = yaml_event_t{};
        return event_;
    }

private:
    yaml_event_t event_{};
};

// Builds the tree from the event stream with an explicit stack, so that nesting costs no
// native stack beyond the depth limit.
class Builder {
public:
    explicit Builder(YamlLimits limits) : limits_(limits) {}

    // Starts a collection and makes it the parent of the nodes that follow. The check comes before
    // the push, so exactly max_depth collections may be open at once; scalars do not count. The
    // anchor is registered only in close(), so an alias inside the collection cannot refer to the
    // collection itself and form a cycle.
    Result<void, std::string> open(std::shared_ptr<YamlNode> node, std::string anchor) {
        if (stack_.size() >= limits_.max_depth) {
            return unexpected(fmt::format("nesting deeper than {} levels {}", limits_.max_depth,
                                          position(node->mark)));
        }
        stack_.push_back({std::move(node), std::move(anchor), nullptr});
        return {};
    }

    // The frame is popped before finish(), so that attach() finds the enclosing collection on top.
    // The stack must not be empty; libyaml's paired start and end events ensure that.
    void close() {
        Frame frame = std::move(stack_.back());
        stack_.pop_back();
        finish(std::move(frame.node), frame.anchor);
    }

    // Reusing an anchor name replaces the entry: later aliases get the new node, and earlier ones
    // keep the node they already share.
    void finish(std::shared_ptr<const YamlNode> node, const std::string& anchor) {
        if (!anchor.empty()) anchors_[anchor] = node;
        attach(std::move(node));
    }

    Result<void, std::string> alias(const std::string& anchor, YamlMark mark) {
        auto found = anchors_.find(anchor);
        if (found == anchors_.end()) {
            return unexpected(fmt::format("unknown anchor `{}` {}", anchor, position(mark)));
        }
        // An alias costs the full size of its target, which already includes the aliases inside
        // it, so nested aliases multiply. If a node of size 10 is aliased ten times in a list,
        // that adds 100, and ten aliases of that list then add at least 1000 more. A total equal
        // to the limit still passes.
        expanded_ += found->second->size;
        if (expanded_ > limits_.max_alias_nodes) {
            return unexpected(fmt::format("aliases expand to more than {} nodes {}",
                                          limits_.max_alias_nodes, position(mark)));
        }
        // Bytes are limited separately, since a few aliases of one long scalar add few nodes but
        // much text.
        expanded_bytes_ += found->second->bytes;
        if (expanded_bytes_ > limits_.max_alias_bytes) {
            return unexpected(fmt::format("aliases expand to more than {} bytes {}",
                                          limits_.max_alias_bytes, position(mark)));
        }
        // The node is shared, not copied, so its mark still points to the anchored original.
        // Nothing may change a node once it is finished.
        attach(found->second);
        return {};
    }

    std::shared_ptr<const YamlNode> root() const { return root_; }

private:
    struct Frame {
        std::shared_ptr<YamlNode> node;
        std::string anchor;
        std::shared_ptr<const YamlNode> pending_key;  // mappings: the key awaiting its value
    };

    // Puts a finished node where it belongs: as the root when no collection is open, otherwise
    // into the innermost one. The parent's totals grow here, for keys as well as values.
    void attach(std::shared_ptr<const YamlNode> node) {
        if (stack_.empty()) {
            root_ = std::move(node);
            return;
        }
        Frame& parent = stack_.back();
        parent.node->size += node->size;
        parent.node->bytes += node->bytes;
        if (parent.node->kind == YamlNode::Kind::Sequence) {
            parent.node->items.push_back(std::move(node));
        } else if (!parent.pending_key) {
            // Nodes of a mapping arrive in turn as key and value: for `a: 1`, the scalar a waits
            // here until 1 completes the entry. Entries keep their source order, and a repeated
            // key is not refused here.
            parent.pending_key = std::move(node);
        } else {
            parent.node->entries.push_back({std::move(parent.pending_key), std::move(node)});
            parent.pending_key = nullptr;
        }
    }

    YamlLimits limits_;
    std::vector<Frame> stack_;
    std::map<std::string, std::shared_ptr<const YamlNode>> anchors_;
    std::size_t expanded_ = 0;        // nodes that aliases stand for
    std::size_t expanded_bytes_ = 0;  // scalar bytes that aliases stand for
    std::shared_ptr<const YamlNode> root_;
};

std::shared_ptr<YamlNode> collection(YamlNode::Kind kind, const yaml_event_t& event,
                                     const yaml_char_t* tag) {
    auto node = std::make_shared<YamlNode>();
    node->kind = kind;
    node->tag = short_tag(tag);
    node->mark = to_mark(event.start_mark);
    return node;
}

}  // namespace

// Returns the root once the stream ends; a stream without a document gives success with a null
// pointer, which callers must expect.
Result<std::shared_ptr<const YamlNode>, std::string> parse_yaml_document(std::string_view text,
                                                                         YamlLimits limits) {
    Parser parser(text);
    Builder builder(limits);
    Event event;
    int documents = 0;
    for (;;) {
        auto next = parser.next(event.reset());
        if (!next) return unexpected(next.error());
        const yaml_event_t& e = event.get();
        Result<void, std::string> step;
        switch (e.type) {
        case YAML_STREAM_END_EVENT: return builder.root();
        case YAML_DOCUMENT_START_EVENT:
            if (++documents > 1) {
                // A second document is refused at its start, before its nodes could replace the
                // root.
                return unexpected(
                    fmt::format("more than one YAML document {}", position(to_mark(e.start_mark))));
            }
            break;
        case YAML_SCALAR_EVENT: {
            auto node = std::make_shared<YamlNode>();
            const auto& s = e.data.scalar;
            // The explicit length keeps zero bytes, which a double-quoted scalar can hold through
            // an escape.
            node->text.assign(reinterpret_cast<const char*>(s.value), s.length);
            node->bytes = node->text.size();
            node->style = to_style(s.style);
            node->tag = short_tag(s.tag);
            node->mark = to_mark(e.start_mark);
            builder.finish(std::move(node), text_of(s.anchor));
            break;
        }
        case YAML_SEQUENCE_START_EVENT:
            step = builder.open(collection(YamlNode::Kind::Sequence, e, e.data.sequence_start.tag),
                                text_of(e.data.sequence_start.anchor));
            break;
        case YAML_MAPPING_START_EVENT:
            step = builder.open(collection(YamlNode::Kind::Mapping, e, e.data.mapping_start.tag),
                                text_of(e.data.mapping_start.anchor));
            break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: builder.close(); break;
        case YAML_ALIAS_EVENT:
            step = builder.alias(text_of(e.data.alias.anchor), to_mark(e.start_mark));
            break;
        case YAML_NO_EVENT:
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_END_EVENT: break;
        }
        // Only open() and alias() can set an error here; for the other events `step` is still a
        // success.
        if (!step) return unexpected(step.error());
    }
}

}  // namespace vesk::core
