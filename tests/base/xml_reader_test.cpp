/*
 * Tests the XML reader through three entry points: xxx_zxml_parse, which builds a node tree from a
 * buffer; zxml_parse, which drives start, end and text callbacks held in a ZXML_PARSER; and the
 * tree functions that add, find, delete and serialize nodes. XmlTree owns a copy of each document
 * and frees the tree before that copy. LogCapture sends the log to a temporary file so a test can
 * read what a failed parse wrote. Malformed input must give a null root, nesting must stay below
 * 1024 levels, and each element keeps at most 99 attributes.
 */
#include "base/xml_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace {

// Parses a copy of text; the buffer lives as long as the fixture.
class XmlTree {
public:
    // buffer_ gets the text plus a trailing NUL, but the length passed on excludes it: a 10-byte
    // document is parsed as 10 bytes, followed by an 11th zero byte.
    explicit XmlTree(const std::string& text) : buffer_(text.begin(), text.end())
    {
        buffer_.push_back('\0');
        // The vector is not resized after this, so the pointer handed to the parser stays valid
        // for the tree's whole life.
        root_ = xxx_zxml_parse(buffer_.data(), static_cast<int>(text.size()));
    }
    // Members are destroyed after this body runs, so the tree is freed while buffer_ still exists.
    // A null root from a failed parse goes straight to xml_node_del, which
    // NullArgumentsAreHarmless shows accepts null.
    ~XmlTree() { xml_node_del(root_); }
    XML_NODE* root() const { return root_; }

private:
    std::vector<char> buffer_;
    XML_NODE* root_ = nullptr;
};

// Reads text_len bytes instead of stopping at a NUL, so text "8080 " with text_len 5 comes back as
// exactly those five bytes. "(none)" stands for both a null node and a node without text.
std::string text_of(const XML_NODE* node)
{
    return node != nullptr && node->text != nullptr ? std::string(node->text, static_cast<size_t>(node->text_len))
                                                    : std::string("(none)");
}

// nested(2) gives "<e><e></e></e>": that many opening tags, then as many closing tags, so the
// document is well formed and exactly depth levels deep.
std::string nested(int depth)
{
    std::string text;
    for (int i = 0; i < depth; i++)
        text += "<e>";
    for (int i = 0; i < depth; i++)
        text += "</e>";
    return text;
}

// Routes the log into a temporary file for the test's lifetime.
class LogCapture {
public:
    LogCapture()
    {
        // mkdtemp rewrites the XXXXXX inside this local array, so the name is copied into dir_
        // before the array goes out of scope.
        char dir[] = "/tmp/xmlreader.XXXXXX";
        dir_ = mkdtemp(dir);
        path_ = dir_ + "/t.log";
        // Numbering is switched off for the capture and switched back on in the destructor, so
        // later tests run with it on again.
        log_set_numbered(false);
        log_open(path_.c_str());
    }
    ~LogCapture()
    {
        // The log is closed before its file is unlinked, and the file is removed before rmdir,
        // which only removes an empty directory.
        log_close();
        log_set_numbered(true);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    // Reads the whole file again on each call. A file that cannot be opened gives an empty string.
    std::string text() const
    {
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::string dir_;
    std::string path_;
};

// The declaration, the comments, the CRLF and the junk after the root's end tag are all skipped.
// Lookups ignore case: "serverport" finds SERVERPORT.
TEST(XmlReader, DocumentWithDeclarationCommentAndText)
{
    XmlTree tree("<?xml version=\"1.0\"?>\r\n<!-- settings -->\n<Config>\n <!-- port -->\n"
                 " <SERVERPORT>  8080 </SERVERPORT>\n <empty></empty><solo/>\n</Config>trailing junk <<<");
    ASSERT_NE(nullptr, tree.root());
    EXPECT_STREQ("Config", tree.root()->name);
    XML_NODE* port = xml_node_find(tree.root(), "serverport");
    ASSERT_NE(nullptr, port);
    EXPECT_EQ("8080 ", text_of(port)) << "leading blanks dropped, trailing kept";
    EXPECT_EQ(tree.root(), port->parent);
    EXPECT_TRUE(port->finished);
    // An element with nothing between its tags has no text at all, not empty text.
    EXPECT_EQ("(none)", text_of(xml_node_find(tree.root(), "empty")));
    XML_NODE* solo = xml_node_find(tree.root(), "solo");
    ASSERT_NE(nullptr, solo);
    EXPECT_EQ(solo, tree.root()->last_child);
    EXPECT_EQ(nullptr, xml_node_find(tree.root(), "missing"));
}

// Each document must give a null root. The cases cover unbalanced tags, text mixed with child
// elements, refused CDATA, quoting errors, nesting one level past the limit, and binary bytes.
TEST(XmlReader, RejectsMalformedDocuments)
{
    struct Case { const char* name; std::string text; };
    const Case cases[] = {
        {"unclosed root", "<a><b>1</b>"},
        {"unclosed tag", "<a><b"},
        {"mixed content", "<a>text<b/></a>"},
        {"cdata with lt", "<a><![CDATA[x<y]]></a>"},
        {"cdata not followed by end tag", "<a><![CDATA[x]]> </a>"},
        {"text before root", "hello<a/>"},
        {"end tag first", "</a>"},
        {"unclosed quote", "<a b=\"x></a>"},
        {"text without end tag", "<a>text"},
        {"bad end tag", "<a></a x>"},
        {"too deep", nested(1024)},
        {"binary", std::string("<\x01\xff\x00<", 5)},
    };
    // The binary case is built with an explicit length of 5, so its embedded NUL stays inside the
    // text and is counted in the length XmlTree passes on.
    for (const Case& c : cases) {
        XmlTree tree(c.text);
        EXPECT_EQ(nullptr, tree.root()) << c.name;
    }
}

// The loop follows first_child down from the root, counting the root as 1. It must reach 1023, so
// no level is lost at the limit.
TEST(XmlReader, DepthLimitIsExact)
{
    XmlTree tree(nested(1023));
    ASSERT_NE(nullptr, tree.root());
    int depth = 1;
    for (XML_NODE* n = tree.root(); n->first_child != nullptr; n = n->first_child)
        depth++;
    EXPECT_EQ(1023, depth);
}

// on_start calls are counted directly. At depth 1024 the parser returns -1 after only 1023 start
// events, so the element past the limit is refused before its callback runs.
TEST(XmlReader, ParserOpensAtMost1023Elements)
{
    struct Case { int depth; int result; int starts; };
    const Case cases[] = {{1023, 0, 1023}, {1024, -1, 1023}};
    for (const Case& c : cases) {
        std::string text = nested(c.depth);
        int starts = 0;
        // Zero-initialized, so on_end, on_text and every other field not set below start out null
        // or zero.
        ZXML_PARSER parser = {};
        parser.start = &text[0];
        // end points one past the last byte, so the parser is bounded by it.
        parser.end = parser.start + text.size();
        parser.user = &starts;
        parser.on_start = [](void* user, const char*, const char**) { ++*static_cast<int*>(user); };
        EXPECT_EQ(c.result, zxml_parse(&parser)) << c.depth;
        EXPECT_EQ(c.starts, starts) << c.depth;
    }
}

// A million opening tags with no closing tags must fail. Given the 1023-element cap shown above,
// the parse is refused long before the last tag.
TEST(XmlReader, HugeNestingFailsWithoutExhaustingTheStack)
{
    std::string text;
    for (int i = 0; i < 1000000; i++)
        text += "<x>";
    XmlTree tree(text);
    EXPECT_EQ(nullptr, tree.root());
}

// None of these texts has a root element, and none of them may write anything to the log.
TEST(XmlReader, EmptyDocumentsGiveNoTreeAndNoMessage)
{
    LogCapture log;
    for (const char* text : {" \r\n\t ", "<!-- only a comment -->", "<?xml version=\"1.0\"?>", "<!-- open"}) {
        XmlTree tree(text);
        EXPECT_EQ(nullptr, tree.root()) << text;
    }
    EXPECT_EQ("", log.text());
}

// The end tag c does not match the open b. Two CRLF-ended lines must result: one from the end-tag
// check and one from xxx_zxml_parse with error -1.
TEST(XmlReader, MismatchedEndTagIsLogged)
{
    LogCapture log;
    XmlTree tree("<a><b>1</c></a>");
    EXPECT_EQ(nullptr, tree.root());
    std::string text = log.text();
    EXPECT_NE(std::string::npos, text.find("zxml_parse_element_end, cur name[c] != stack name[b]!!!\r\n")) << text;
    EXPECT_NE(std::string::npos, text.find("xxx_zxml_parse, err[-1]\r\n")) << text;
}

// Neither CDATA nor entity references are decoded: the CDATA body keeps its blanks and ampersand,
// and &lt; stays four characters.
TEST(XmlReader, CdataAndEntitiesAreKeptLiterally)
{
    XmlTree tree("<a><b><![CDATA[ x&y ]]></b><c>&lt;</c></a>");
    ASSERT_NE(nullptr, tree.root());
    EXPECT_EQ(" x&y ", text_of(xml_node_find(tree.root(), "b")));
    EXPECT_EQ("&lt;", text_of(xml_node_find(tree.root(), "c")));
}

// Covers a quoted value with a blank, an unquoted value ending at whitespace, blanks around the
// equals sign, a value found after a blank following the equals sign, and an unquoted value
// stopped by />.
TEST(XmlReader, Attributes)
{
    XmlTree tree("<r q=\"a b\" bare=x y  = \"2\" empty= novalue last=z/>");
    ASSERT_NE(nullptr, tree.root());
    struct Case { const char* name; const char* value; };
    const Case cases[] = {{"q", "a b"}, {"bare", "x"}, {"y", "2"}, {"empty", "novalue"}, {"last", "z"}};
    for (const Case& c : cases) {
        const char* value = xml_attr_value(tree.root(), c.name);
        ASSERT_NE(nullptr, value) << c.name;
        EXPECT_STREQ(c.value, value) << c.name;
    }
    XML_NODE* attr = xml_attr_find(tree.root(), "q");
    ASSERT_NE(nullptr, attr);
    // The quotes are not stored, so "a b" has text_len 3.
    EXPECT_EQ(XML_NODE_ATTRIBUTE, attr->type);
    EXPECT_EQ(3, attr->text_len);
    EXPECT_TRUE(tree.root()->finished);

    // When > follows the equals sign directly, the attribute exists with an empty value.
    XmlTree closing("<r a=></r>");
    ASSERT_NE(nullptr, closing.root());
    EXPECT_STREQ("", xml_attr_value(closing.root(), "a"));
}

// Of 120 attributes only a0 to a98 are kept. The rest are dropped without failing the parse, so
// the child c after them is still found.
TEST(XmlReader, StoresAtMost99Attributes)
{
    std::string text = "<r";
    for (int i = 0; i < 120; i++)
        text += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    text += "><c/></r>";
    XmlTree tree(text);
    ASSERT_NE(nullptr, tree.root());
    int count = 0;
    for (XML_NODE* a = tree.root()->first_attr; a != nullptr; a = a->next)
        count++;
    EXPECT_EQ(99, count);
    EXPECT_STREQ("98", xml_attr_value(tree.root(), "a98"));
    EXPECT_EQ(nullptr, xml_attr_value(tree.root(), "a99"));
    EXPECT_NE(nullptr, xml_node_find(tree.root(), "c"));
}

// attrs is a null-terminated list of name/value pairs. The self-closing <c/> yields both a start
// and an end event, hence <c></c> in the log. A final top of 0 means every opened element was
// closed.
TEST(XmlReader, ParserReportsEventsInOrder)
{
    std::string log;
    char text[] = "<a k=v><b>t</b><c/></a>";
    ZXML_PARSER parser = {};
    parser.start = text;
    parser.end = text + sizeof(text) - 1;
    parser.user = &log;
    parser.on_start = [](void* user, const char* name, const char** attrs) {
        std::string& out = *static_cast<std::string*>(user);
        out += std::string("<") + name;
        for (int i = 0; attrs[i] != nullptr; i += 2)
            out += std::string(" ") + attrs[i] + "=" + attrs[i + 1];
        out += ">";
    };
    parser.on_end = [](void* user, const char* name) { *static_cast<std::string*>(user) += std::string("</") + name + ">"; };
    parser.on_text = [](void* user, const char* t, int len) { *static_cast<std::string*>(user) += std::string(t, len); };
    EXPECT_EQ(0, zxml_parse(&parser));
    EXPECT_EQ("<a k=v><b>t</b><c></c></a>", log);
    EXPECT_EQ(0, parser.top);
}

TEST(XmlTreeOps, BuildFindDeleteAndWrite)
{
    // A null parent creates a root. Later adds append children in order, so a is first and b is
    // last.
    XML_NODE* root = xml_node_add(nullptr, "root");
    ASSERT_NE(nullptr, root);
    XML_NODE* a = xml_node_add(root, "ns:item");
    XML_NODE* b = xml_node_add(root, "other");
    char text[] = "hello";
    xml_node_set_text(b, text, 5);
    ASSERT_NE(nullptr, xml_attr_add(a, "id", "1"));
    ASSERT_NE(nullptr, xml_attr_add(a, "x:lang", "en"));
    EXPECT_EQ(nullptr, xml_attr_add(a, nullptr, "v"));

    // find_ns and attribute lookup ignore prefix and case (item finds ns:item, LANG finds x:lang).
    // Plain xml_node_find compares the whole name.
    EXPECT_EQ(a, xml_node_find_ns(root, "item"));
    EXPECT_EQ(nullptr, xml_node_find(root, "item"));
    EXPECT_STREQ("en", xml_attr_value(a, "LANG"));
    EXPECT_EQ(0, xml_name_cmp("a:B", "x:b"));
    EXPECT_NE(0, xml_name_cmp("a:B", "c"));
    char local[4];
    // The prefix is dropped and the copy is cut to size - 1 characters plus NUL: element becomes
    // "ele" in 4 bytes.
    xml_local_name_copy(local, "ns:element", sizeof(local));
    EXPECT_STREQ("ele", local);

    // The returned length excludes the NUL. A buffer of exactly expected.size() bytes leaves no
    // byte for it and gives -1.
    int need = xml_calc_buf_len(root);
    std::vector<char> out(static_cast<size_t>(need));
    int n = xml_write_buf(root, out.data(), need);
    // Each element sits on its own CRLF-ended line, and an element with neither children nor text
    // is written self-closing.
    const std::string expected = "<root>\r\n<ns:item id=\"1\" x:lang=\"en\"/>\r\n<other>hello</other>\r\n</root>\r\n";
    EXPECT_EQ(expected, std::string(out.data()));
    EXPECT_EQ(static_cast<int>(expected.size()), n);
    EXPECT_EQ(-1, xml_write_buf(root, out.data(), static_cast<int>(expected.size())));

    // Deletion matches the name ignoring case, leaving x:lang as the only attribute, so first_attr
    // equals last_attr.
    xml_attr_del(a, "ID");
    EXPECT_EQ(nullptr, xml_attr_find(a, "id"));
    EXPECT_NE(nullptr, a->first_attr);
    EXPECT_EQ(a->first_attr, a->last_attr);

    // Deleting a unlinks it from root: b moves to the front with no previous sibling.
    xml_node_del(a);
    EXPECT_EQ(b, root->first_child);
    EXPECT_EQ(b, root->last_child);
    EXPECT_EQ(nullptr, b->prev);
    xml_node_del(root);
}

TEST(XmlTreeOps, ParsedTreeWritesBackAndReparses)
{
    // The serialized text must parse again and give the same names, text and attribute values.
    XmlTree tree("<cfg><app n=\"1\"><name>live</name><out/></app><port>80</port></cfg>");
    ASSERT_NE(nullptr, tree.root());
    int need = xml_calc_buf_len(tree.root());
    std::vector<char> out(static_cast<size_t>(need));
    ASSERT_GT(xml_write_buf(tree.root(), out.data(), need), 0);
    XmlTree again(out.data());
    ASSERT_NE(nullptr, again.root());
    XML_NODE* app = xml_node_find(again.root(), "app");
    EXPECT_EQ("live", text_of(xml_node_find(app, "name")));
    EXPECT_STREQ("1", xml_attr_value(app, "n"));
    EXPECT_EQ("80", text_of(xml_node_find(again.root(), "port")));
}

// Lookups given null return null, the parse and write calls return -1, and the void calls must
// simply return.
TEST(XmlTreeOps, NullArgumentsAreHarmless)
{
    EXPECT_EQ(nullptr, xxx_zxml_parse(nullptr, 10));
    EXPECT_EQ(nullptr, xml_node_find(nullptr, "a"));
    EXPECT_EQ(nullptr, xml_attr_value(nullptr, "a"));
    EXPECT_EQ(-1, zxml_parse(nullptr));
    EXPECT_EQ(-1, xml_write_buf(nullptr, nullptr, 0));
    xml_node_del(nullptr);
    xml_attr_del(nullptr, "a");
    xml_node_set_text(nullptr, nullptr, 0);
}

} // namespace
