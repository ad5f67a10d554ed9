/*
 * An in-place XML reader: zxml_parse walks a writable buffer, writes NULs over delimiters so that
 * names, attribute values and text point straight into the input, and reports elements through the
 * on_start, on_end and on_text callbacks while keeping a stack of open element names.
 * xxx_zxml_parse plugs tree-building callbacks into it to build an XML_NODE tree whose strings
 * borrow from that buffer, so the buffer must outlive the tree. The rest finds, adds and deletes
 * nodes and attributes, compares names while ignoring a prefix up to the first colon, and writes a
 * tree out, with xml_calc_buf_len sizing the buffer for xml_write_buf.
 */
#include "base/xml_reader.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace {

// TAG_OPEN means the element stays open and content follows; TAG_EMPTY means "/>" already closed
// it.
enum TagResult { TAG_ERROR = -1, TAG_OPEN = 0, TAG_EMPTY = 1 };

constexpr const char kCdataOpen[] = "<![CDATA[";
// Excludes the terminating NUL, so 9 bytes are compared.
constexpr int kCdataOpenLen = sizeof(kCdataOpen) - 1;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void skip_space(ZXML_PARSER* p)
{
    while (p->cur < p->end && is_space(*p->cur))
        p->cur++;
}

bool starts_with(const ZXML_PARSER* p, const char* s, int n)
{
    return p->end - p->cur >= n && memcmp(p->cur, s, static_cast<size_t>(n)) == 0;
}

// Callers only pass c below end; the bound check keeps c[1] inside the buffer.
bool at_empty_close(const ZXML_PARSER* p, const char* c)
{
    return *c == '/' && c + 1 < p->end && c[1] == '>';
}

// Position of the first occurrence of s in [from, end), or null.
char* find_text(char* from, char* end, const char* s, int n)
{
    // Stops once fewer than n bytes remain, so no comparison reads past end; with 2 bytes left and
    // n=3 nothing is compared.
    for (char* c = from; end - c >= n; c++)
        if (memcmp(c, s, static_cast<size_t>(n)) == 0)
            return c;
    return nullptr;
}

void clear_attrs(ZXML_PARSER* p, int count)
{
    // attrs holds name/value pairs, so count pairs span 2*count slots.
    for (int i = 0; i < 2 * count; i++)
        p->attrs[i] = nullptr;
}

void pop_element(ZXML_PARSER* p)
{
    // Slot 0 is never used for a name, so top 0 means no element is open.
    p->stack[p->top] = nullptr;
    p->top--;
}

// One attribute value; sets *closing when the value ended the tag.
int parse_attr_value(ZXML_PARSER* p, const char** value, int* closing)
{
    skip_space(p);
    if (p->cur >= p->end)
        return TAG_ERROR;
    // In a quoted value, '>' or "/>" stays part of the value and closing is left untouched; the
    // caller's loop then finds the tag end.
    if (*p->cur == '"') {
        char* close = static_cast<char*>(memchr(p->cur + 1, '"', static_cast<size_t>(p->end - p->cur - 1)));
        if (close == nullptr)
            return TAG_ERROR;
        *value = p->cur + 1;
        *close = '\0';
        p->cur = close + 1;
        return TAG_OPEN;
    }
    *value = p->cur;
    // An unquoted value runs up to a blank, '>' or "/>".
    while (p->cur < p->end && !is_space(*p->cur) && *p->cur != '>' && !at_empty_close(p, p->cur))
        p->cur++;
    if (p->cur >= p->end)
        return TAG_ERROR;
    // When a blank ended the value, closing keeps the caller's -1 and more attributes may follow.
    if (*p->cur == '>')
        *closing = TAG_OPEN;
    else if (*p->cur == '/')
        *closing = TAG_EMPTY;
    *p->cur = '\0';
    // Steps past the NUL written over the terminator: for "x/>" the '/' became NUL and '>' is
    // skipped too, so the step is 2; otherwise it is 1.
    p->cur += *closing == TAG_EMPTY ? 2 : 1;
    return TAG_OPEN;
}

// Attributes up to the end of a start tag; TAG_OPEN for '>', TAG_EMPTY for "/>".
int parse_attrs(ZXML_PARSER* p)
{
    int count = 0;
    for (;;) {
        skip_space(p);
        if (p->cur >= p->end)
            return TAG_ERROR;
        if (*p->cur == '>') {
            p->cur++;
            return TAG_OPEN;
        }
        if (at_empty_close(p, p->cur)) {
            p->cur += 2;
            return TAG_EMPTY;
        }
        char* name = p->cur;
        while (p->cur < p->end && *p->cur != '=' && *p->cur != '>' && !at_empty_close(p, p->cur))
            p->cur++;
        if (p->cur >= p->end)
            return TAG_ERROR;
        if (*p->cur != '=')
            continue; // a name without value is dropped; the loop ends the tag
        char* name_end = p->cur;
        // Trims blanks before '=', so `a = "x"` stores the name "a"; the NUL lands on the first
        // trailing blank or on '='.
        while (name_end > name && is_space(name_end[-1]))
            name_end--;
        *name_end = '\0';
        p->cur++;
        const char* value = nullptr;
        int closing = -1;
        if (parse_attr_value(p, &value, &closing) < 0)
            return TAG_ERROR;
        // Stores at most ZXML_MAX_ATTRS-1 pairs, so at least one pair stays null as the terminator
        // that tree_on_start stops at; any further pairs are parsed but dropped.
        if (count < ZXML_MAX_ATTRS - 1) {
            p->attrs[2 * count] = name;
            p->attrs[2 * count + 1] = value;
            count++;
        }
        // A value ended by '>' or "/>" ends the tag; quoted or blank-ended values continue the
        // loop.
        if (closing >= 0)
            return closing;
    }
}

int parse_element_start(ZXML_PARSER* p)
{
    char* name = p->cur;
    while (p->cur < p->end && !is_space(*p->cur) && *p->cur != '>' && !at_empty_close(p, p->cur))
        p->cur++;
    // Fails when input ends inside the name, or when the stack is full, since names start at slot
    // 1.
    if (p->cur >= p->end || p->top + 1 >= ZXML_MAX_DEPTH)
        return TAG_ERROR;
    p->stack[++p->top] = name;
    // Saved before the NUL overwrites it, because the terminator decides the next step; a blank
    // leads into attribute parsing.
    char ender = *p->cur;
    *p->cur = '\0';
    int result = TAG_OPEN;
    if (ender == '>') {
        p->cur++;
    } else if (ender == '/') {
        p->cur += 2;
        result = TAG_EMPTY;
    } else {
        p->cur++;
        result = parse_attrs(p);
        if (result < 0)
            return TAG_ERROR;
    }
    if (p->on_start != nullptr)
        p->on_start(p->user, name, p->attrs);
    // Clearing after the callback keeps these pairs from reaching the next start tag; the strings
    // themselves remain in the buffer.
    clear_attrs(p, ZXML_MAX_ATTRS);
    // An empty element gets on_end at once and is popped, so it never stays on the stack.
    if (result == TAG_EMPTY) {
        if (p->on_end != nullptr)
            p->on_end(p->user, name);
        pop_element(p);
    }
    return result;
}

// Called with cur just after "</".
int parse_element_end(ZXML_PARSER* p)
{
    // With no element open, a stray close tag fails.
    if (p->top <= 0)
        return -1;
    skip_space(p);
    char* name = p->cur;
    // Blanks are allowed between the name and '>'.
    while (p->cur < p->end && *p->cur != '>' && !is_space(*p->cur))
        p->cur++;
    char* name_end = p->cur;
    skip_space(p);
    if (p->cur >= p->end || *p->cur != '>')
        return -1;
    *name_end = '\0';
    *p->cur = '\0';
    p->cur++;
    const char* open = p->stack[p->top];
    // Compared with the innermost open name, ignoring case, so `<A></a>` closes correctly.
    if (strcasecmp(name, open) != 0) {
        log_printf(LVL_ERROR, "%s, cur name[%s] != stack name[%s]!!!\r\n", "zxml_parse_element_end", name, open);
        return -1;
    }
    if (p->on_end != nullptr)
        p->on_end(p->user, open);
    pop_element(p);
    return 0;
}

// Character data of an open element; cur is at its first non-blank character.
int parse_text(ZXML_PARSER* p)
{
    // Reached only when cur is not at '<' or is at a CDATA opener.
    bool cdata = starts_with(p, kCdataOpen, kCdataOpenLen);
    if (cdata)
        p->cur += kCdataOpenLen;
    char* text = p->cur;
    // Text runs to the next '<'. In CDATA that must be the close tag's '<' right after "]]>", so a
    // '<' inside CDATA fails; "<![CDATA[x]]></a>" yields "x" with length 1.
    char* lt = static_cast<char*>(memchr(text, '<', static_cast<size_t>(p->end - text)));
    if (lt == nullptr)
        return -1;
    char* text_end = lt;
    if (cdata) {
        if (lt - text < 3 || memcmp(lt - 3, "]]>", 3) != 0)
            return -1;
        text_end = lt - 3;
    }
    // Only text followed directly by a close tag is accepted, so mixed content such as "ab<c/>"
    // fails.
    if (lt + 1 >= p->end || lt[1] != '/')
        return -1;
    *text_end = '\0';
    *lt = '\0';
    // The length excludes the NUL and the CDATA markers; leading blanks were skipped by the
    // caller, but trailing blanks stay.
    if (p->on_text != nullptr)
        p->on_text(p->user, text, static_cast<int>(text_end - text));
    // Skips "</", which parse_element_end expects to be consumed.
    p->cur = lt + 2;
    return parse_element_end(p);
}

int parse_content(ZXML_PARSER* p)
{
    for (;;) {
        skip_space(p);
        // The end of input is success only when no element is still open.
        if (p->cur >= p->end)
            return p->top == 0 ? 0 : -1;
        // Text outside an element, or text after a child element, fails here.
        if (*p->cur != '<')
            return -1;
        if (starts_with(p, "</", 2)) {
            p->cur += 2;
            if (parse_element_end(p) < 0)
                return -1;
        } else if (starts_with(p, "<!--", 4)) {
            char* close = find_text(p->cur + 4, p->end, "-->", 3);
            // A comment without "-->" consumes the rest of the input.
            p->cur = close != nullptr ? close + 3 : p->end;
            continue;
        } else {
            p->cur++;
            skip_space(p);
            int result = parse_element_start(p);
            if (result < 0)
                return -1;
            if (result == TAG_OPEN) {
                skip_space(p);
                if (p->cur >= p->end)
                    return -1;
                // After an open start tag, another tag continues the loop; anything else is the
                // element's text, which must end in its own close tag.
                if (*p->cur == '<' && !starts_with(p, kCdataOpen, kCdataOpenLen))
                    continue;
                if (parse_text(p) < 0)
                    return -1;
            }
        }
        // Parsing stops once the first top-level element closes, so for "<a/><b/>" the "<b/>" is
        // never read.
        if (p->top == 0)
            return 0;
    }
}

// Tree building: the user data is the node that receives the next event.
void tree_on_start(void* user, const char* name, const char** attrs)
{
    XML_NODE** current = static_cast<XML_NODE**>(user);
    // On the first call current is null, so that node becomes a root with no parent.
    XML_NODE* node = xml_node_add(*current, name);
    for (int i = 0; node != nullptr && attrs[i] != nullptr; i += 2)
        xml_attr_add(node, attrs[i], attrs[i + 1]);
    *current = node;
}

void tree_on_end(void* user, const char*)
{
    XML_NODE** current = static_cast<XML_NODE**>(user);
    if (*current == nullptr)
        return;
    (*current)->finished = 1;
    // The root stays current after its own end, which is how xxx_zxml_parse gets the tree back.
    if ((*current)->parent != nullptr)
        *current = (*current)->parent;
}

void tree_on_text(void* user, const char* text, int len)
{
    XML_NODE* current = *static_cast<XML_NODE**>(user);
    if (current != nullptr) {
        // Stores a pointer into the parse buffer; owns_text stays 0, so freeing leaves the text
        // alone.
        current->text = const_cast<char*>(text);
        current->text_len = len;
    }
}

void free_attrs(XML_NODE* node)
{
    XML_NODE* attr = node->first_attr;
    while (attr != nullptr) {
        XML_NODE* next = attr->next;
        // Text is freed only when owns_text marks it as owned; borrowed strings are left alone.
        if (attr->owns_text)
            free(attr->text);
        free(attr);
        attr = next;
    }
}

void free_node(XML_NODE* node)
{
    free_attrs(node);
    if (node->owns_text)
        free(node->text);
    free(node);
}

void unlink_node(XML_NODE* node)
{
    if (node->prev != nullptr)
        node->prev->next = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    // The parent pointer is kept; only the sibling links and the parent's first/last child ends
    // are fixed.
    if (node->parent != nullptr) {
        if (node->parent->first_child == node)
            node->parent->first_child = node->next;
        if (node->parent->last_child == node)
            node->parent->last_child = node->prev;
    }
    node->prev = nullptr;
    node->next = nullptr;
}

const char* local_name(const char* name)
{
    // Returns the part after the first colon, or the whole name.
    const char* colon = strchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

int text_length(const XML_NODE* node)
{
    return node->text != nullptr ? node->text_len : 0;
}

// Appends formatted text at *pos; false when it does not fit with its NUL.
bool put(char* buf, int size, int* pos, const char* format, ...) __attribute__((format(printf, 4, 5)));

bool put(char* buf, int size, int* pos, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf + *pos, static_cast<size_t>(size - *pos), format, args);
    va_end(args);
    // vsnprintf returns the length it needed. With size 10 and pos 6, "abcd" needs 5 bytes with
    // its NUL, and n=4 >= 4 gives false, leaving pos unchanged.
    if (n < 0 || n >= size - *pos)
        return false;
    *pos += n;
    return true;
}

bool write_node(XML_NODE* node, char* buf, int size, int* pos)
{
    if (node->name == nullptr || !put(buf, size, pos, "<%s", node->name))
        return false;
    for (XML_NODE* a = node->first_attr; a != nullptr; a = a->next) {
        // Attribute values are written as they are, without escaping.
        if (a->type == XML_NODE_ATTRIBUTE) {
            if (!put(buf, size, pos, " %s=\"%s\"", a->name ? a->name : "", a->text ? a->text : ""))
                return false;
        } else if (a->type == XML_NODE_TEXT && a->text != nullptr && a->text[0] != '\n') {
            return put(buf, size, pos, ">%.*s</%s>\r\n", text_length(a), a->text, node->name);
        }
    }
    // A leaf writes its text as content or self-closes; an element with children does not write
    // its own text.
    if (node->first_child == nullptr) {
        if (node->text != nullptr)
            return put(buf, size, pos, ">%.*s</%s>\r\n", text_length(node), node->text, node->name);
        return put(buf, size, pos, "/>\r\n");
    }
    if (!put(buf, size, pos, ">\r\n"))
        return false;
    for (XML_NODE* child = node->first_child; child != nullptr; child = child->next)
        if (!write_node(child, buf, size, pos))
            return false;
    return put(buf, size, pos, "</%s>\r\n", node->name);
}

long calc_len(const XML_NODE* node)
{
    long name_len = node->name != nullptr ? static_cast<long>(strlen(node->name)) : 0;
    // Counts the name twice for the open and close tags, the text, and 16 bytes for punctuation
    // and CRLFs. For <a>hi</a> the count is 20 against 11 bytes written.
    long len = 2 * name_len + text_length(node) + 16;
    for (const XML_NODE* a = node->first_attr; a != nullptr; a = a->next) {
        // Each attribute adds its name, 8 bytes and the element name's length, plus its value
        // below.
        len += (a->name != nullptr ? static_cast<long>(strlen(a->name)) : 0) + 8 + name_len;
        len += a->text != nullptr ? static_cast<long>(strlen(a->text)) : 0;
    }
    for (const XML_NODE* child = node->first_child; child != nullptr; child = child->next)
        len += calc_len(child);
    return len;
}

} // namespace

int zxml_parse(ZXML_PARSER* parser)
{
    if (parser == nullptr || parser->start == nullptr || parser->end < parser->start)
        return -1;
    // A non-null cur resumes parsing from that point.
    if (parser->cur == nullptr)
        parser->cur = parser->start;
    skip_space(parser);
    // Only a declaration right at the front is skipped; an unterminated one consumes all input.
    if (starts_with(parser, "<?", 2)) {
        char* close = find_text(parser->cur + 2, parser->end, "?>", 2);
        parser->cur = close != nullptr ? close + 2 : parser->end;
    }
    return parse_content(parser);
}

XML_NODE* xxx_zxml_parse(char* text, int len)
{
    if (text == nullptr || len <= 0)
        return nullptr;
    ZXML_PARSER parser;
    // Zeroing sets top to 0 and every attrs slot to null, which the parser relies on.
    memset(&parser, 0, sizeof(parser));
    XML_NODE* current = nullptr;
    parser.start = text;
    parser.end = text + len;
    parser.cur = text;
    parser.user = &current;
    parser.on_start = tree_on_start;
    parser.on_end = tree_on_end;
    parser.on_text = tree_on_text;
    int result = zxml_parse(&parser);
    if (result != 0) {
        log_printf(LVL_ERROR, "%s, err[%d]\r\n", "xxx_zxml_parse", result);
        // Climbs from the deepest reached node to the root, so the whole partial tree is freed.
        while (current != nullptr && current->parent != nullptr)
            current = current->parent;
        xml_node_del(current);
        return nullptr;
    }
    // The tree's strings point into text, which was modified in place and must stay alive while
    // the tree is used.
    return current;
}

XML_NODE* xml_node_find(XML_NODE* node, const char* name)
{
    if (node == nullptr || name == nullptr)
        return nullptr;
    for (XML_NODE* child = node->first_child; child != nullptr; child = child->next)
        if (child->name != nullptr && strcasecmp(child->name, name) == 0)
            return child;
    return nullptr;
}

XML_NODE* xml_node_find_ns(XML_NODE* node, const char* name)
{
    if (node == nullptr || name == nullptr)
        return nullptr;
    // Unlike xml_node_find, a prefix on either side is ignored, so "soap:Body" matches "body".
    for (XML_NODE* child = node->first_child; child != nullptr; child = child->next)
        if (child->name != nullptr && xml_name_cmp(child->name, name) == 0)
            return child;
    return nullptr;
}

// Frees the subtree without recursion: always removes the first leaf below it.
void xml_node_del(XML_NODE* node)
{
    if (node == nullptr)
        return;
    // Unlinked first, so the parent and siblings stay consistent while the subtree is freed.
    unlink_node(node);
    XML_NODE* cur = node;
    for (;;) {
        // Descends to the leftmost leaf; each freed node is a childless first child, so each node
        // is freed once: for a with children b and c, the order is b, c, a.
        while (cur->first_child != nullptr)
            cur = cur->first_child;
        if (cur == node) {
            free_node(cur);
            return;
        }
        XML_NODE* parent = cur->parent;
        parent->first_child = cur->next;
        if (cur->next != nullptr)
            cur->next->prev = nullptr;
        else
            parent->last_child = nullptr;
        free_node(cur);
        cur = parent;
    }
}

XML_NODE* xml_node_add(XML_NODE* parent, const char* name)
{
    XML_NODE* node = static_cast<XML_NODE*>(calloc(1, sizeof(XML_NODE)));
    if (node == nullptr) {
        log_printf(LVL_ERROR, "%s, memory alloc fail!!!\r\n", "xml_node_add");
        return nullptr;
    }
    // The name is borrowed, not copied.
    node->name = name;
    node->type = XML_NODE_ELEMENT;
    // A null parent gives a detached root; otherwise the node is appended as the last child.
    if (parent != nullptr) {
        node->parent = parent;
        node->prev = parent->last_child;
        if (parent->last_child != nullptr)
            parent->last_child->next = node;
        else
            parent->first_child = node;
        parent->last_child = node;
    }
    return node;
}

XML_NODE* xml_attr_add(XML_NODE* node, const char* name, const char* value)
{
    if (node == nullptr || name == nullptr || value == nullptr)
        return nullptr;
    XML_NODE* attr = static_cast<XML_NODE*>(calloc(1, sizeof(XML_NODE)));
    if (attr == nullptr) {
        log_printf(LVL_ERROR, "%s, memory alloc fail!!!\r\n", "xml_attr_add");
        return nullptr;
    }
    attr->name = name;
    attr->type = XML_NODE_ATTRIBUTE;
    // The value is borrowed, not copied; owns_text stays 0, so deletion does not free it.
    attr->text = const_cast<char*>(value);
    attr->text_len = static_cast<int32_t>(strlen(value));
    attr->prev = node->last_attr;
    if (node->last_attr != nullptr)
        node->last_attr->next = attr;
    else
        node->first_attr = attr;
    node->last_attr = attr;
    return attr;
}

XML_NODE* xml_attr_find(XML_NODE* node, const char* name)
{
    if (node == nullptr || name == nullptr)
        return nullptr;
    for (XML_NODE* a = node->first_attr; a != nullptr; a = a->next)
        if (a->type == XML_NODE_ATTRIBUTE && a->name != nullptr && xml_name_cmp(a->name, name) == 0)
            return a;
    return nullptr;
}

const char* xml_attr_value(XML_NODE* node, const char* name)
{
    XML_NODE* attr = xml_attr_find(node, name);
    return attr != nullptr ? attr->text : nullptr;
}

void xml_attr_del(XML_NODE* node, const char* name)
{
    if (node == nullptr || name == nullptr)
        return;
    for (XML_NODE* a = node->first_attr; a != nullptr; a = a->next) {
        // Matches whole names ignoring case, without the prefix rule of xml_attr_find, and removes
        // only the first match.
        if (a->name == nullptr || strcasecmp(a->name, name) != 0)
            continue;
        if (a->prev != nullptr)
            a->prev->next = a->next;
        else
            node->first_attr = a->next;
        if (a->next != nullptr)
            a->next->prev = a->prev;
        else
            node->last_attr = a->prev;
        free_node(a);
        return;
    }
}

int xml_name_cmp(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr)
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    int result = strcasecmp(a, b);
    // Equal when the full names match or a local part matches; when none match, the full-name
    // order from strcasecmp is returned.
    if (result == 0 || strcasecmp(local_name(a), b) == 0 || strcasecmp(a, local_name(b)) == 0 ||
        strcasecmp(local_name(a), local_name(b)) == 0)
        return 0;
    return result;
}

int xml_local_name_copy(char* dst, const char* name, int size)
{
    if (dst == nullptr || name == nullptr || size <= 0)
        return 0;
    // snprintf truncates to size-1 bytes plus NUL; the result is 1 even when truncated.
    snprintf(dst, static_cast<size_t>(size), "%s", local_name(name));
    return 1;
}

void xml_node_set_text(XML_NODE* node, char* text, int len)
{
    // Null text or len <= 0 leaves the node unchanged; the text is borrowed.
    if (node == nullptr || text == nullptr || len <= 0)
        return;
    node->text = text;
    node->text_len = len;
}

int xml_calc_buf_len(XML_NODE* node)
{
    if (node == nullptr)
        return 0;
    // Adds 1 for the terminating NUL, then caps the result at INT_MAX.
    long len = calc_len(node) + 1;
    return len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(len);
}

int xml_write_buf(XML_NODE* node, char* buf, int size)
{
    if (node == nullptr || buf == nullptr || size <= 0)
        return -1;
    int pos = 0;
    // On failure buf may hold truncated partial output; on success pos is the length without the
    // NUL.
    if (!write_node(node, buf, size, &pos))
        return -1;
    return pos;
}
