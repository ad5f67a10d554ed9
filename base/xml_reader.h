// A small non-validating XML reader for configuration files: a stream parser
// that works in place on a writable buffer, a tree built from its events, tree
// queries and a writer that turns a tree back into text.
#pragma once

#include <cstdint>

enum { XML_NODE_ELEMENT = 0, XML_NODE_ATTRIBUTE = 1, XML_NODE_TEXT = 2 };

// One record for elements and attributes. Names and texts point into the
// parsed buffer unless owns_text is set.
struct XML_NODE {
    uint8_t owns_text;
    const char* name;
    int32_t type;
    char* text;
    int32_t text_len;
    uint8_t finished;
    XML_NODE* parent;
    XML_NODE* first_child;
    XML_NODE* last_child;
    XML_NODE* prev;
    XML_NODE* next;
    XML_NODE* first_attr;
    XML_NODE* last_attr;
};

enum { ZXML_MAX_DEPTH = 1024, ZXML_MAX_ATTRS = 100 };

// Attributes arrive as a null-terminated list name0, value0, name1, value1, ...
typedef void (*ZXML_START_CB)(void* user, const char* name, const char** attrs);
typedef void (*ZXML_END_CB)(void* user, const char* name);
typedef void (*ZXML_TEXT_CB)(void* user, const char* text, int len);

// Parser state; zero it, then set the buffer, user data and callbacks.
struct ZXML_PARSER {
    char* start;
    char* end;
    char* cur;
    const char* stack[ZXML_MAX_DEPTH]; // names of open elements; slot 0 unused
    int top;
    const char* attrs[2 * ZXML_MAX_ATTRS];
    void* user;
    ZXML_START_CB on_start;
    ZXML_END_CB on_end;
    ZXML_TEXT_CB on_text;
};

// 0 when the document was parsed, -1 on any error.
int zxml_parse(ZXML_PARSER* parser);

// Parses text (written to in place) into a tree; null on error or when the
// text holds no element. The buffer must outlive the tree.
XML_NODE* xxx_zxml_parse(char* text, int len);

XML_NODE* xml_node_find(XML_NODE* node, const char* name);
XML_NODE* xml_node_find_ns(XML_NODE* node, const char* name);
void xml_node_del(XML_NODE* node);
XML_NODE* xml_node_add(XML_NODE* parent, const char* name);
XML_NODE* xml_attr_add(XML_NODE* node, const char* name, const char* value);
XML_NODE* xml_attr_find(XML_NODE* node, const char* name);
const char* xml_attr_value(XML_NODE* node, const char* name);
void xml_attr_del(XML_NODE* node, const char* name);
int xml_name_cmp(const char* a, const char* b);
int xml_local_name_copy(char* dst, const char* name, int size);
void xml_node_set_text(XML_NODE* node, char* text, int len);

int xml_calc_buf_len(XML_NODE* node);
// Characters written (NUL-terminated), or -1 when the tree does not fit.
int xml_write_buf(XML_NODE* node, char* buf, int size);
