#include "platform/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/interrupt.hpp"
#include "platform/owned.hpp"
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

// The parser fills an event in place; what the event holds goes with it.
void deleteEvent(yaml_event_t* event) {
  yaml_event_delete(event);
  delete event;
}
using Event = Owned<yaml_event_t, deleteEvent>;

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

  /// The next event; raises `InvalidYaml` when the text goes wrong, and
  /// `Interrupted` for a signal that ends the run (a long document takes
  /// its time).
  Event next() {
    if (++events_ % 4096 == 0) checkInterrupt();
    Event event(new yaml_event_t{});
    if (!yaml_parser_parse(&parser_, event.get())) throw parserFailure(parser_);
    countFlowWork(*event);
    return event;
  }

  /// Takes the next event, which must be `wanted`.
  void expect(YamlEvent wanted) {
    const auto event = next();
    const YamlEvent type = eventOf(event->type);
    if (type != wanted) throw unexpectedEvent(type, wanted);
  }

private:
  // The parser looks at every flow level open around each token it reads.
  void countFlowWork(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SEQUENCE_START_EVENT:
        open_.push_back(event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE);
        flowDepth_ += open_.back();
        break;
      case YAML_MAPPING_START_EVENT:
        open_.push_back(event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE);
        flowDepth_ += open_.back();
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!open_.empty()) {
          flowDepth_ -= open_.back();
          open_.pop_back();
        }
        break;
      default: break;
    }
    flowWork_ += flowDepth_;
    if (flowWork_ > kYamlMaxFlowWork)
      throw otherFailure("flow collections nest too deep for a document this long");
  }

  yaml_parser_t parser_{};
  std::size_t events_ = 0;
  std::vector<bool> open_;  // of each open collection: whether it is in flow style
  std::size_t flowDepth_ = 0;
  std::size_t flowWork_ = 0;
};

// ---------------------------------------------------------------------------
// Building the value

// Aliases share the node they name, so the document is held as a graph until
// it is complete; each node knows how large it is once expanded, so a text of
// nested aliases is refused before anything is expanded. The builder owns
// every node and a node only points at its children, so that no node's end
// ends another: a graph as deep as the bounds allow goes without recursion.
struct Node {
  enum class Shape { Scalar, Sequence, Mapping };
  Shape shape = Shape::Scalar;
  Value scalar;
  std::string text;  // a scalar's text as written, which it has as a key
  std::vector<const Node*> items;
  std::vector<std::pair<std::string, const Node*>> members;
  // Counts this node and everything below it, with a shared node counted once for each use.
  std::size_t nodes = 1;
  std::size_t textBytes = 0;
  std::size_t depth = 0;  // collections on the longest path down, itself included
};

std::string anchorOf(const yaml_char_t* anchor) {
  return anchor ? reinterpret_cast<const char*>(anchor) : "";
}

class DocumentBuilder {
public:
  /// Feeds one event of the document's content; true once the top node is complete.
  bool feed(const yaml_event_t& e) {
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
      default: throw unexpectedEvent(eventOf(e.type), std::nullopt);
    }
    return root_ != nullptr;
  }

  // Valid only once feed has returned true; before that there is no node to refer to.
  const Node& root() const { return *root_; }

private:
  struct Open {
    Node* node;
    std::string anchor;
    std::optional<std::string> key;  // a mapping's key that awaits its value
  };

  bool atKey() const {
    return !open_.empty() && open_.back().node->shape == Node::Shape::Mapping && !open_.back().key;
  }

  // Nodes stay where they were made until the builder goes.
  Node* make() { return &nodes_.emplace_back(); }

  void addScalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    std::string text(reinterpret_cast<const char*>(s.value), s.length);
    // A key no alias can name needs no node of its own.
    if (atKey() && s.anchor == nullptr) {
      open_.back().key = std::move(text);
      return;
    }
    Node* node = make();
    node->text = std::move(text);
    const bool typed = s.style == YAML_PLAIN_SCALAR_STYLE && !isStringTag(s.tag);
    node->scalar = typed ? plainScalarValue(node->text) : Value(node->text);
    node->textBytes = node->scalar.is_string() ? node->text.size() : 0;
    remember(anchorOf(s.anchor), node);
    if (atKey()) {
      open_.back().key = node->text;
    } else {
      add(node);
    }
  }

  void addAlias(const std::string& anchor) {
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) throw unknownAlias(anchor);
    const Node* node = found->second;
    if (atKey()) {
      if (node->shape != Node::Shape::Scalar) throw nonStringKeyAlias(anchor);
      open_.back().key = node->text;
    } else {
      add(node);
    }
  }

  void open(Node::Shape shape, std::string anchor) {
    if (atKey()) throw nonScalarKey();
    if (open_.size() >= kYamlMaxDepth) throw tooDeep();
    Node* node = make();
    node->shape = shape;
    node->depth = 1;
    open_.push_back({node, std::move(anchor), std::nullopt});
    openNodes_ += 1;
    checkSize(openNodes_, openTextBytes_);
  }

  void close() {
    Open done = std::move(open_.back());
    open_.pop_back();
    openNodes_ -= done.node->nodes;  // counted again in the parent
    openTextBytes_ -= done.node->textBytes;
    remember(done.anchor, done.node);
    add(done.node);
  }

  // An anchor is known from the end of its node on, so no node can hold
  // itself and the graph has no cycles.
  void remember(const std::string& anchor, const Node* node) {
    if (!anchor.empty()) anchors_[anchor] = node;
  }

  void add(const Node* child) {
    if (open_.size() + child->depth > kYamlMaxDepth) throw tooDeep();
    if (open_.empty()) {
      checkSize(child->nodes, child->textBytes);
      root_ = child;
      return;
    }
    Open& parent = open_.back();
    Node& node = *parent.node;
    const std::size_t textBytes =
        child->textBytes + (node.shape == Node::Shape::Mapping ? parent.key->size() : 0);
    node.nodes += child->nodes;
    node.textBytes += textBytes;
    node.depth = std::max(node.depth, child->depth + 1);
    if (node.shape == Node::Shape::Sequence) {
      node.items.push_back(child);
    } else {
      node.members.emplace_back(std::move(*parent.key), child);
      parent.key.reset();
    }
    openNodes_ += child->nodes;
    openTextBytes_ += textBytes;
    checkSize(openNodes_, openTextBytes_);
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
    return otherFailure("document nests deeper than " + std::to_string(kYamlMaxDepth) + " levels");
  }

  std::deque<Node> nodes_;
  std::vector<Open> open_;
  // What the open collections hold, each node counted once: all of it is
  // part of the document's expansion already, so the bounds apply to it
  // before the collections close (a text of long open lists would otherwise
  // build a graph many times its size first).
  std::size_t openNodes_ = 0;
  std::size_t openTextBytes_ = 0;
  std::unordered_map<std::string, const Node*> anchors_;
  const Node* root_ = nullptr;
};

// Depth first on a stack of its own rather than the thread's, so that a
// document as deep as the bounds allow costs heap, not stack. A frame holds
// a collection being filled and which of its children comes next.
Value expand(const Node& top) {
  struct Frame {
    const Node* node;
    Value value;
    std::size_t next = 0;
  };
  const auto start = [](const Node& node) {
    return Frame{&node, node.shape == Node::Shape::Sequence ? Value::array() : Value::object()};
  };
  const auto attach = [](Frame& frame, Value child) {
    const Node& node = *frame.node;
    if (node.shape == Node::Shape::Sequence)
      frame.value.push_back(std::move(child));
    else
      frame.value[node.members[frame.next].first] = std::move(child);
    ++frame.next;
  };
  if (top.shape == Node::Shape::Scalar) return top.scalar;
  std::vector<Frame> open;
  open.push_back(start(top));
  while (true) {
    Frame& frame = open.back();
    const Node& node = *frame.node;
    const bool sequence = node.shape == Node::Shape::Sequence;
    if (frame.next < (sequence ? node.items.size() : node.members.size())) {
      const Node& child = sequence ? *node.items[frame.next] : *node.members[frame.next].second;
      if (child.shape == Node::Shape::Scalar)
        attach(frame, child.scalar);
      else
        open.push_back(start(child));  // `frame` is not used again
      continue;
    }
    Value done = std::move(frame.value);
    open.pop_back();
    if (open.empty()) return done;
    attach(open.back(), std::move(done));
  }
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
