/*
 * Turns a text holding exactly one YAML document into a Value, using libyaml's event stream.
 * EventParser pulls the events and turns parser errors into exceptions; DocumentBuilder joins them
 * into a graph of Nodes. Size and depth are added up while the graph grows, counting an aliased
 * node at each place it is used, so the limits act before expand copies anything.
 * decodeYamlDocument fixes the order: both starts, the content, both ends, and only then
 * expansion.
 */
#include "platform/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/yaml_scalar.hpp"

namespace quillane {
namespace {

// `!!str` and the non-specific `!` make a scalar a string; any other tag
// leaves it typed as if it had none.
bool isStringTag(const yaml_char_t* tag) {
  if (!tag) return false;
  const std::string_view t(reinterpret_cast<const char*>(tag));
  return t == "!" || t == YAML_STR_TAG;
}

// libyaml counts lines and columns from 0; messages get them from 1, while the index stays as it
// is.
YamlMark markOf(const yaml_mark_t& m) { return {m.index, m.line + 1, m.column + 1}; }

std::string orEmpty(const char* text) { return text ? text : ""; }

YamlParseException parserFailure(const yaml_parser_t& p) {
  switch (p.error) {
    case YAML_MEMORY_ERROR: return invalidYamlMessage("out of memory");
    case YAML_READER_ERROR: {
      std::string message = orEmpty(p.problem);
      // -1 means that there is no offending value to show; a byte 0xFF is added as " #FF".
      if (p.problem_value != -1) {
        char value[16];
        std::snprintf(value, sizeof value, " #%X", static_cast<unsigned>(p.problem_value));
        message += value;
      }
      return invalidYamlMessage(message + " at index " + std::to_string(p.problem_offset));
    }
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR:
      return invalidYaml({orEmpty(p.problem), orEmpty(p.context), markOf(p.problem_mark)});
    default: return invalidYamlMessage(orEmpty(p.problem));
  }
}

YamlEvent eventOf(yaml_event_type_t type) {
  switch (type) {
    case YAML_STREAM_START_EVENT: return YamlEvent::StreamStart;
    case YAML_STREAM_END_EVENT: return YamlEvent::StreamEnd;
    case YAML_DOCUMENT_START_EVENT: return YamlEvent::DocumentStart;
    case YAML_DOCUMENT_END_EVENT: return YamlEvent::DocumentEnd;
    case YAML_ALIAS_EVENT: return YamlEvent::Alias;
    case YAML_SCALAR_EVENT: return YamlEvent::Scalar;
    case YAML_SEQUENCE_START_EVENT: return YamlEvent::SequenceStart;
    case YAML_SEQUENCE_END_EVENT: return YamlEvent::SequenceEnd;
    case YAML_MAPPING_START_EVENT: return YamlEvent::MappingStart;
    case YAML_MAPPING_END_EVENT: return YamlEvent::MappingEnd;
    default: return YamlEvent::StreamEnd;  // YAML_NO_EVENT: only after an error
  }
}

struct Event {
  // Zeroed, so that deleting an event that was never filled does nothing.
  yaml_event_t raw{};
  ~Event() { yaml_event_delete(&raw); }
  YamlEvent type() const { return eventOf(raw.type); }
};

class EventParser {
public:
  explicit EventParser(std::string_view bytes) {
    if (!yaml_parser_initialize(&parser_)) throw invalidYamlMessage("out of memory");
    // libyaml keeps the pointer and does not copy the text, so `bytes` must outlive the parser.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 bytes.size());
  }
  ~EventParser() { yaml_parser_delete(&parser_); }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  /// The next event; raises `InvalidYaml` when the text goes wrong.
  std::unique_ptr<Event> next() {
    auto event = std::make_unique<Event>();
    if (!yaml_parser_parse(&parser_, &event->raw)) throw parserFailure(parser_);
    return event;
  }

  /// Takes the next event, which must be `wanted`.
  void expect(YamlEvent wanted) {
    const auto event = next();
    if (event->type() != wanted) throw unexpectedEvent(event->type(), wanted);
  }

private:
  yaml_parser_t parser_{};
};

// ---------------------------------------------------------------------------
// Building the value

// Aliases share the node they name, so the document is held as a graph until
// it is complete; each node knows how large it is once expanded, so a text of
// nested aliases is refused before anything is expanded.
struct Node {
  enum class Shape { Scalar, Sequence, Mapping };
  Shape shape = Shape::Scalar;
  Value scalar;
  std::string text;  // a scalar's text as written, which it has as a key
  std::vector<std::shared_ptr<const Node>> items;
  std::vector<std::pair<std::string, std::shared_ptr<const Node>>> members;
  // Counts this node and everything below it, with a shared node counted once for each use.
  std::size_t nodes = 1;
  std::size_t textBytes = 0;
  std::size_t depth = 0;  // collections on the longest path down, itself included
};
using NodePtr = std::shared_ptr<const Node>;

std::string anchorOf(const yaml_char_t* anchor) {
  return anchor ? reinterpret_cast<const char*>(anchor) : "";
}

// Builds the graph from a stack of open collections: a start event pushes, an end event pops, and
// a finished node joins the collection then on top, or becomes the root when none is open.
class DocumentBuilder {
public:
  /// Feeds one event of the document's content; true once the top node is complete.
  bool feed(const Event& event) {
    const auto& e = event.raw;
    switch (e.type) {
      case YAML_SCALAR_EVENT: addScalar(e); break;
      case YAML_ALIAS_EVENT: addAlias(anchorOf(e.data.alias.anchor)); break;
      case YAML_SEQUENCE_START_EVENT:
        open(Node::Shape::Sequence, anchorOf(e.data.sequence_start.anchor));
        break;
      case YAML_MAPPING_START_EVENT:
        open(Node::Shape::Mapping, anchorOf(e.data.mapping_start.anchor));
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: close(); break;
      default: throw unexpectedEvent(event.type(), std::nullopt);
    }
    return root_ != nullptr;
  }

  // Valid only once feed has returned true; before that there is no node to refer to.
  const Node& root() const { return *root_; }

private:
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
    std::optional<std::string> key;  // a mapping's key that awaits its value
  };

  // True when the next node must be a key: the innermost open collection is a mapping and no key
  // awaits its value.
  bool atKey() const {
    return !open_.empty() && open_.back().node->shape == Node::Shape::Mapping &&
           !open_.back().key;
  }

  void addScalar(const yaml_event_t& e) {
    auto node = std::make_shared<Node>();
    const auto& s = e.data.scalar;
    node->text.assign(reinterpret_cast<const char*>(s.value), s.length);
    // Only a plain scalar without a string tag is typed: 12 goes to plainScalarValue, while "12"
    // in quotes and !!str 12 stay strings.
    const bool typed = s.style == YAML_PLAIN_SCALAR_STYLE && !isStringTag(s.tag);
    node->scalar = typed ? plainScalarValue(node->text) : Value(node->text);
    node->textBytes = node->scalar.is_string() ? node->text.size() : 0;
    // Done before the key test, so an anchor on a mapping key can be named by a later alias too.
    remember(anchorOf(s.anchor), node);
    if (atKey()) {
      // A key is the text as written, whatever its type: the plain key 1 becomes "1".
      open_.back().key = node->text;
    } else {
      add(node);
    }
  }

  void addAlias(const std::string& anchor) {
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) throw unknownAlias(anchor);
    const NodePtr& node = found->second;
    if (atKey()) {
      // A scalar of any type will do, since its written text serves as the key; a collection has
      // no such text.
      if (node->shape != Node::Shape::Scalar) throw nonStringKeyAlias(anchor);
      open_.back().key = node->text;
    } else {
      add(node);
    }
  }

  void open(Node::Shape shape, std::string anchor) {
    if (atKey()) throw nonScalarKey();
    // Refuses the start itself, so the stack never holds more than kYamlMaxDepth collections.
    if (open_.size() >= kYamlMaxDepth) throw tooDeep();
    auto node = std::make_shared<Node>();
    node->shape = shape;
    node->depth = 1;
    open_.push_back({std::move(node), std::move(anchor), std::nullopt});
  }

  void close() {
    Open done = std::move(open_.back());
    // Popped before add runs, so the top of the stack is then the parent and not the finished
    // collection itself.
    open_.pop_back();
    remember(done.anchor, done.node);
    add(std::move(done.node));
  }

  // An anchor is known from the end of its node on, so no node can hold
  // itself and the graph has no cycles.
  void remember(const std::string& anchor, const NodePtr& node) {
    if (!anchor.empty()) anchors_[anchor] = node;
  }

  void add(NodePtr child) {
    // The child may be an alias to a finished collection, so its own depth counts as well: one of
    // depth 3 placed inside 2 open collections reaches 5.
    if (open_.size() + child->depth > kYamlMaxDepth) throw tooDeep();
    if (open_.empty()) {
      // A scalar at the top has no parent whose totals would be checked, so the root is checked
      // here.
      checkSize(child->nodes, child->textBytes);
      root_ = std::move(child);
      return;
    }
    Open& parent = open_.back();
    Node& node = *parent.node;
    // The child is complete and its totals are final: a list that names a 10-node anchor three
    // times adds 30 to its own 1.
    node.nodes += child->nodes;
    node.textBytes += child->textBytes;
    node.depth = std::max(node.depth, child->depth + 1);
    if (node.shape == Node::Shape::Sequence) {
      node.items.push_back(std::move(child));
    } else {
      // Key text counts towards the limit too; its size must be read before the key is moved away
      // on the next line.
      node.textBytes += parent.key->size();
      node.members.emplace_back(std::move(*parent.key), std::move(child));
      // A moved-from optional still holds a value, so without the reset atKey would stay false and
      // the next key would be taken for a value.
      parent.key.reset();
    }
    // Checked after each child, so growth through nested aliases is stopped at the first
    // collection that passes a limit.
    checkSize(node.nodes, node.textBytes);
  }

  static void checkSize(std::size_t nodes, std::size_t textBytes) {
    if (nodes > kYamlMaxNodes)
      throw otherFailure("document expands to more than " + std::to_string(kYamlMaxNodes) +
                         " nodes");
    if (textBytes > kYamlMaxTextBytes)
      throw otherFailure("document expands to more than " + std::to_string(kYamlMaxTextBytes) +
                         " bytes of text");
  }

  static YamlParseException tooDeep() {
    return otherFailure("document nests deeper than " + std::to_string(kYamlMaxDepth) +
                        " levels");
  }

  std::vector<Open> open_;
  std::unordered_map<std::string, NodePtr> anchors_;
  NodePtr root_;
};

// Recursion is bounded by kYamlMaxDepth.
Value expand(const Node& node) {
  switch (node.shape) {
    case Node::Shape::Scalar: return node.scalar;
    case Node::Shape::Sequence: {
      Value array = Value::array();
      for (const auto& item : node.items) array.push_back(expand(*item));
      return array;
    }
    case Node::Shape::Mapping: {
      Value object = Value::object();
      // Members are assigned in document order, so for a repeated key the last value stays.
      for (const auto& [key, value] : node.members) object[key] = expand(*value);
      return object;
    }
  }
  return nullptr;
}

}  // namespace

Value decodeYamlDocument(std::string_view bytes) {
  EventParser parser(bytes);
  parser.expect(YamlEvent::StreamStart);
  // A text without a document ends the stream here and is refused as an unexpected event.
  parser.expect(YamlEvent::DocumentStart);
  DocumentBuilder builder;
  // The event lives only until feed returns, so the builder copies the text and anchors it keeps.
  while (!builder.feed(*parser.next())) {
  }
  parser.expect(YamlEvent::DocumentEnd);
  // A second document would start here instead, and raises.
  parser.expect(YamlEvent::StreamEnd);
  return expand(builder.root());
}

}  // namespace quillane
