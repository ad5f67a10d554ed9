/*
 * Tests the PTR_LIST doubly linked list of void pointers, in both its unlocked and mutex-guarded
 * forms. ListPtr holds each list so ptr_list_free runs on every exit path. Each payload is one
 * malloc'd char, so forward and backward walks turn the list into strings that must match. Walks
 * open with lookup_start or lookback_start and close with the matching _end call, a pattern the
 * consumer registration helpers follow too. The last test runs producers and walkers on one mutex
 * list to check that links and payloads stay consistent.
 */
#include "base/ptr_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct PtrListDeleter {
    // Lets unique_ptr own a list and release it with ptr_list_free.
    void operator()(PTR_LIST* list) const { ptr_list_free(list); }
};
using ListPtr = std::unique_ptr<PTR_LIST, PtrListDeleter>;

// Reads the list both ways so a broken prev link shows as well as a broken next.
std::string forward(PTR_LIST* list)
{
    // The loop reads one char per node. The _end call runs even when lookup_start returned null
    // for an empty list.
    std::string out;
    for (PTR_LIST_NODE* n = ptr_list_lookup_start(list); n; n = ptr_list_lookup_next(list, n))
        out += *static_cast<char*>(n->data);
    ptr_list_lookup_end(list);
    return out;
}

std::string backward(PTR_LIST* list)
{
    std::string out;
    // Walks from the tail and prepends each char, so a correct prev chain spells the same string
    // as forward.
    for (PTR_LIST_NODE* n = ptr_list_lookback_start(list); n; n = ptr_list_lookback_next(list, n))
        out.insert(out.begin(), *static_cast<char*>(n->data));
    ptr_list_lookback_end(list);
    return out;
}

char* item(char c)
{
    // A one-byte payload with no terminator; it is only ever read as *p.
    char* p = static_cast<char*>(malloc(1));
    *p = c;
    return p;
}

// The consumer entry a frame source keeps: a callback and its user data.
struct Consumer {
    void (*callback)(void*);
    void* user;
};

void consumer_a(void*) {}

int register_consumer(PTR_LIST* list, void (*cb)(void*), void* user)
{
    // Returns 0 without adding when the same callback and user pair is already listed; otherwise
    // it returns ptr_list_add's result. The walk is ended on both paths before any add.
    for (PTR_LIST_NODE* n = ptr_list_lookup_start(list); n; n = ptr_list_lookup_next(list, n)) {
        Consumer* c = static_cast<Consumer*>(n->data);
        if (c->callback == cb && c->user == user) {
            ptr_list_lookup_end(list);
            return 0;
        }
    }
    ptr_list_lookup_end(list);
    Consumer* c = static_cast<Consumer*>(malloc(sizeof(Consumer)));
    *c = {cb, user};
    return ptr_list_add(list, c);
}

int unregister_consumer(PTR_LIST* list, void (*cb)(void*), void* user)
{
    int found = 0;
    // On a match the payload is freed, the node is unlinked, and the loop stops at once, so the
    // removed node is never passed to lookup_next. found stays 0 when nothing matches.
    for (PTR_LIST_NODE* n = ptr_list_lookup_start(list); n; n = ptr_list_lookup_next(list, n)) {
        Consumer* c = static_cast<Consumer*>(n->data);
        if (c->callback == cb && c->user == user) {
            free(c);
            found = ptr_list_del_node(list, n);
            break;
        }
    }
    ptr_list_lookup_end(list);
    return found;
}

}  // namespace

TEST(PtrList, EditsKeepBothDirectionsInStep)
{
    struct Step { const char* what; char value; int at; const char* expect; };
    // at: index of the node to insert after, -1 for a null node.
    const Step steps[] = {
        {"add",      'b', 0,  "b"},
        {"add_head", 'a', 0,  "ab"},
        {"add",      'd', 0,  "abd"},
        {"insert",   'c', 1,  "abcd"},
        {"insert",   'e', 3,  "abcde"},
        {"insert",   '0', -1, "0abcde"},
        {"del_head", 0,   0,  "abcde"},
        {"del_tail", 0,   0,  "abcd"},
        {"del_data", 'c', 0,  "abd"},
        {"del_node", 0,   2,  "ab"},
        {"del_node", 0,   0,  "b"},
        {"del_tail", 0,   0,  ""},
    };
    // The same twelve steps run on an unlocked and then a mutex list. After each step, both walk
    // directions and ptr_list_count must agree with expect.
    for (bool with_mutex : {false, true}) {
        ListPtr list(ptr_list_create(with_mutex));
        ASSERT_NE(nullptr, list);
        std::vector<char*> owned;  // data removed by del_* stays ours to free
        for (const Step& s : steps) {
            std::string what = s.what;
            PTR_LIST_NODE* node = nullptr;
            // at counts nodes from the head via next. For example, after del_data leaves "abd",
            // del_node at 2 picks 'd' and leaves "ab".
            if (s.at >= 0) {
                node = ptr_list_first(list.get());
                for (int i = 0; i < s.at && node; i++)
                    node = node->next;
            }
            if (what == "add") {
                EXPECT_EQ(1, ptr_list_add(list.get(), item(s.value)));
            } else if (what == "add_head") {
                EXPECT_EQ(1, ptr_list_add_head(list.get(), item(s.value)));
            } else if (what == "insert") {
                // A null node puts the item at the head: inserting '0' with at -1 turns "abcde"
                // into "0abcde".
                EXPECT_EQ(1, ptr_list_insert(list.get(), node, item(s.value)));
            } else if (what == "del_head") {
                owned.push_back(static_cast<char*>(ptr_list_first(list.get())->data));
                EXPECT_EQ(1, ptr_list_del_head(list.get()));
            } else if (what == "del_tail") {
                owned.push_back(static_cast<char*>(ptr_list_last(list.get())->data));
                EXPECT_EQ(1, ptr_list_del_tail(list.get()));
            } else if (what == "del_data") {
                PTR_LIST_NODE* n = ptr_list_first(list.get());
                while (*static_cast<char*>(n->data) != s.value)
                    n = n->next;
                owned.push_back(static_cast<char*>(n->data));
                EXPECT_EQ(1, ptr_list_del_data(list.get(), n->data));
            } else {
                owned.push_back(static_cast<char*>(node->data));
                EXPECT_EQ(1, ptr_list_del_node(list.get(), node));
            }
            std::string label = what + " " + s.value + (with_mutex ? " (mutex)" : "");
            EXPECT_EQ(s.expect, forward(list.get())) << label;
            EXPECT_EQ(s.expect, backward(list.get())) << label;
            EXPECT_EQ(static_cast<int>(strlen(s.expect)), ptr_list_count(list.get())) << label;
        }
        // After the final del_tail the list is empty, first and last are null, and deleting a head
        // or tail returns 0.
        EXPECT_EQ(1, ptr_list_is_empty(list.get()));
        EXPECT_EQ(nullptr, ptr_list_first(list.get()));
        EXPECT_EQ(nullptr, ptr_list_last(list.get()));
        EXPECT_EQ(0, ptr_list_del_head(list.get()));
        EXPECT_EQ(0, ptr_list_del_tail(list.get()));
        for (char* p : owned)
            free(p);
    }
}

TEST(PtrList, DelDataOfAbsentPointerChangesNothing)
{
    ListPtr list(ptr_list_create(true));
    ptr_list_add(list.get(), item('a'));
    ptr_list_add(list.get(), item('b'));
    char stranger = 'x';
    // Matching is by pointer, not content, so a pointer that was never stored gives 0 and leaves
    // both link chains intact.
    EXPECT_EQ(0, ptr_list_del_data(list.get(), &stranger));
    EXPECT_EQ("ab", forward(list.get()));
    EXPECT_EQ("ab", backward(list.get()));
}

TEST(PtrList, ClearFreesDataAndLeavesAUsableList)
{
    ListPtr list(ptr_list_create(true));
    for (char c : std::string("xyz"))
        ptr_list_add(list.get(), item(c));
    ptr_list_clear(list.get());  // leak detection proves the data went too
    EXPECT_EQ(1, ptr_list_is_empty(list.get()));
    EXPECT_EQ(1, ptr_list_add(list.get(), item('q')));
    EXPECT_EQ("q", backward(list.get()));
}

TEST(PtrList, NullArgumentsAreRefused)
{
    char c = 'a';
    // A null list counts as empty (1); the other calls return 0 or null, and the void ones just
    // return.
    EXPECT_EQ(1, ptr_list_is_empty(nullptr));
    EXPECT_EQ(0, ptr_list_add(nullptr, &c));
    EXPECT_EQ(0, ptr_list_add_head(nullptr, &c));
    EXPECT_EQ(0, ptr_list_insert(nullptr, nullptr, &c));
    EXPECT_EQ(0, ptr_list_del_node(nullptr, nullptr));
    EXPECT_EQ(0, ptr_list_del_data(nullptr, &c));
    EXPECT_EQ(0, ptr_list_count(nullptr));
    EXPECT_EQ(nullptr, ptr_list_lookup_start(nullptr));
    EXPECT_EQ(nullptr, ptr_list_lookback_start(nullptr));
    ptr_list_lookup_end(nullptr);
    ptr_list_free(nullptr);
    ptr_list_clear(nullptr);

    ListPtr list(ptr_list_create(false));
    // A null payload is refused, so the list stays empty and a null node cannot be deleted.
    EXPECT_EQ(0, ptr_list_add(list.get(), nullptr));
    EXPECT_EQ(0, ptr_list_del_node(list.get(), nullptr));
    EXPECT_EQ(1, ptr_list_is_empty(list.get()));
}

TEST(PtrList, ConsumerRegistrationIsIdempotentAndUnregisterFreesTheEntry)
{
    ListPtr list(ptr_list_create(false));
    int a = 0, b = 0;
    EXPECT_EQ(1, register_consumer(list.get(), consumer_a, &a));
    // The same pair a second time is refused with 0. The same callback with a different user is a
    // new entry.
    EXPECT_EQ(0, register_consumer(list.get(), consumer_a, &a));
    EXPECT_EQ(1, register_consumer(list.get(), consumer_a, &b));
    EXPECT_EQ(2, ptr_list_count(list.get()));

    EXPECT_EQ(1, unregister_consumer(list.get(), consumer_a, &a));
    // The pair is already gone, so a second unregister finds nothing and returns 0.
    EXPECT_EQ(0, unregister_consumer(list.get(), consumer_a, &a));
    ASSERT_EQ(1, ptr_list_count(list.get()));
    EXPECT_EQ(&b, static_cast<Consumer*>(ptr_list_first(list.get())->data)->user);
    // The remaining entry is released by ptr_list_free through the holder.
}

// Producers add and remove their own entries while walkers traverse; with the
// list's mutex every walk must see intact links and every entry must survive
// exactly until its producer removes it.
TEST(PtrList, ConcurrentAddRemoveAndWalkStayConsistent)
{
    ListPtr list(ptr_list_create(true));
    constexpr int kProducers = 3;
    constexpr int kRounds = 2000;
    std::atomic<int> producers_left{kProducers};
    std::atomic<bool> broken{false};

    // Each producer alternates tail and head adds and keeps its live items in mine. When a ninth
    // is added, the oldest is deleted by pointer and freed. The delete must return 1, since only
    // the owner removes its items.
    auto producer = [&](int id) {
        std::vector<int*> mine;
        for (int r = 0; r < kRounds; r++) {
            int* v = static_cast<int*>(malloc(sizeof(int)));
            *v = id;
            if (r % 2)
                ptr_list_add(list.get(), v);
            else
                ptr_list_add_head(list.get(), v);
            mine.push_back(v);
            if (mine.size() > 8) {
                if (ptr_list_del_data(list.get(), mine.front()) != 1)
                    broken = true;
                free(mine.front());
                mine.erase(mine.begin());
            }
        }
        for (int* v : mine) {
            if (ptr_list_del_data(list.get(), v) != 1)
                broken = true;
            free(v);
        }
        producers_left--;
    };
    // Walkers run until every producer is done. Each walk checks that every node's prev is the
    // node visited just before it and that its payload is a valid producer id. It compares the end
    // with ptr_list_last before lookup_end.
    auto walker = [&]() {
        while (producers_left > 0) {
            PTR_LIST_NODE* prev = nullptr;
            for (PTR_LIST_NODE* n = ptr_list_lookup_start(list.get()); n;
                 n = ptr_list_lookup_next(list.get(), n)) {
                // Producers free an item right after deleting it, so this read expects no delete
                // to run while the walk is open.
                int id = *static_cast<int*>(n->data);
                if (n->prev != prev || id < 0 || id >= kProducers)
                    broken = true;
                prev = n;
            }
            if (prev != ptr_list_last(list.get()))
                broken = true;
            ptr_list_lookup_end(list.get());
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < kProducers; i++)
        threads.emplace_back(producer, i);
    threads.emplace_back(walker);
    threads.emplace_back(walker);
    for (auto& t : threads)
        t.join();

    EXPECT_FALSE(broken);
    // Every producer removed all of its items, so the list must end empty.
    EXPECT_EQ(1, ptr_list_is_empty(list.get()));
}
