/*
 * Keeps a doubly linked list of data pointers with head and tail links, guarded by an optional
 * mutex. Add, insert, delete and count take the lock themselves. lookup_start and lookback_start
 * take the lock and keep it held, so a walk with lookup_next or lookback_next runs under it until
 * the matching _end call. The _nolock, del_node, first, last and is_empty calls take no lock.
 * Deleting a node frees only the node, while ptr_list_clear and ptr_list_free also free each
 * stored data pointer.
 */
#include "base/ptr_list.h"

#include <cstdlib>

PTR_LIST* ptr_list_create(bool with_mutex)
{
    // calloc leaves head, tail and mutex null; without with_mutex nothing more is set.
    PTR_LIST* list = static_cast<PTR_LIST*>(calloc(1, sizeof(PTR_LIST)));
    if (list == nullptr || !with_mutex)
        return list;
    list->mutex = sys_os_create_mutex();
    if (list->mutex == nullptr) {
        free(list);
        return nullptr;
    }
    return list;
}

void ptr_list_lock(PTR_LIST* list)
{
    if (list != nullptr)
        sys_os_mutex_lock(list->mutex);
}

void ptr_list_unlock(PTR_LIST* list)
{
    if (list != nullptr)
        sys_os_mutex_unlock(list->mutex);
}

static void free_nodes(PTR_LIST* list)
{
    PTR_LIST_NODE* node = list->head;
    while (node != nullptr) {
        PTR_LIST_NODE* next = node->next;
        // Stored pointers are released with free, so data handed to the list must come from malloc
        // and must not be freed elsewhere once cleared here.
        free(node->data);
        free(node);
        node = next;
    }
    list->head = nullptr;
    list->tail = nullptr;
}

void ptr_list_free(PTR_LIST* list)
{
    if (list == nullptr)
        return;
    ptr_list_lock(list);
    free_nodes(list);
    ptr_list_unlock(list);
    sys_os_destroy_sem(list->mutex);
    free(list);
}

void ptr_list_clear(PTR_LIST* list)
{
    if (list == nullptr)
        return;
    ptr_list_lock(list);
    free_nodes(list);
    ptr_list_unlock(list);
}

// Links a new node after prev (at the head when prev is null); caller locks.
static int link_after(PTR_LIST* list, PTR_LIST_NODE* prev, void* data)
{
    PTR_LIST_NODE* node = static_cast<PTR_LIST_NODE*>(malloc(sizeof(PTR_LIST_NODE)));
    if (node == nullptr)
        return 0;
    node->data = data;
    node->prev = prev;
    // Example on an empty list: prev and head are null, so next is null, tail becomes the node,
    // and then head becomes the node too.
    node->next = prev != nullptr ? prev->next : list->head;
    if (node->next != nullptr)
        node->next->prev = node;
    else
        list->tail = node;
    if (prev != nullptr)
        prev->next = node;
    else
        list->head = node;
    return 1;
}

// Unlinks and frees node; caller locks.
static void unlink_node(PTR_LIST* list, PTR_LIST_NODE* node)
{
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    // Only the node is freed; node->data stays the caller's to release.
    free(node);
}

int ptr_list_add(PTR_LIST* list, void* data)
{
    if (list == nullptr || data == nullptr)
        return 0;
    ptr_list_lock(list);
    int ret = link_after(list, list->tail, data);
    ptr_list_unlock(list);
    return ret;
}

int ptr_list_add_head(PTR_LIST* list, void* data)
{
    if (list == nullptr || data == nullptr)
        return 0;
    ptr_list_lock(list);
    int ret = link_after(list, nullptr, data);
    ptr_list_unlock(list);
    return ret;
}

int ptr_list_insert(PTR_LIST* list, PTR_LIST_NODE* node, void* data)
{
    if (list == nullptr || data == nullptr)
        return 0;
    ptr_list_lock(list);
    // A null node inserts at the head, as ptr_list_add_head does; a non-null node must belong to
    // this list.
    int ret = link_after(list, node, data);
    ptr_list_unlock(list);
    return ret;
}

int ptr_list_del_head_nolock(PTR_LIST* list)
{
    if (list == nullptr || list->head == nullptr)
        return 0;
    unlink_node(list, list->head);
    return 1;
}

int ptr_list_del_head(PTR_LIST* list)
{
    if (list == nullptr)
        return 0;
    ptr_list_lock(list);
    int ret = ptr_list_del_head_nolock(list);
    ptr_list_unlock(list);
    return ret;
}

int ptr_list_del_tail(PTR_LIST* list)
{
    if (list == nullptr)
        return 0;
    ptr_list_lock(list);
    int ret = 0;
    if (list->tail != nullptr) {
        unlink_node(list, list->tail);
        ret = 1;
    }
    ptr_list_unlock(list);
    return ret;
}

int ptr_list_del_node(PTR_LIST* list, PTR_LIST_NODE* node)
{
    if (list == nullptr || node == nullptr)
        return 0;
    // Takes no lock, so between lookup_start and lookup_end it runs under the lock those calls
    // hold. node must be in this list.
    unlink_node(list, node);
    return 1;
}

int ptr_list_del_data(PTR_LIST* list, void* data)
{
    if (list == nullptr)
        return 0;
    ptr_list_lock(list);
    PTR_LIST_NODE* node = list->head;
    // Compares pointer values, and only the first matching node is removed.
    while (node != nullptr && node->data != data)
        node = node->next;
    if (node != nullptr)
        unlink_node(list, node);
    ptr_list_unlock(list);
    return node != nullptr ? 1 : 0;
}

int ptr_list_count(PTR_LIST* list)
{
    if (list == nullptr)
        return 0;
    ptr_list_lock(list);
    int count = 0;
    for (PTR_LIST_NODE* node = list->head; node != nullptr; node = node->next)
        count++;
    ptr_list_unlock(list);
    return count;
}

PTR_LIST_NODE* ptr_list_lookup_start(PTR_LIST* list)
{
    if (list == nullptr)
        return nullptr;
    ptr_list_lock(list);
    // Returns with the lock held even when the list is empty, so every call on a non-null list
    // must be followed by ptr_list_lookup_end.
    return list->head;
}

PTR_LIST_NODE* ptr_list_lookup_next(PTR_LIST* list, PTR_LIST_NODE* node)
{
    if (list == nullptr || node == nullptr)
        return nullptr;
    // Take the next node before deleting the current one with ptr_list_del_node, because that call
    // frees the node.
    return node->next;
}

void ptr_list_lookup_end(PTR_LIST* list) { ptr_list_unlock(list); }

PTR_LIST_NODE* ptr_list_lookback_start(PTR_LIST* list)
{
    if (list == nullptr)
        return nullptr;
    ptr_list_lock(list);
    return list->tail;
}

PTR_LIST_NODE* ptr_list_lookback_next(PTR_LIST* list, PTR_LIST_NODE* node)
{
    if (list == nullptr || node == nullptr)
        return nullptr;
    return node->prev;
}

void ptr_list_lookback_end(PTR_LIST* list) { ptr_list_unlock(list); }

PTR_LIST_NODE* ptr_list_first(PTR_LIST* list) { return list != nullptr ? list->head : nullptr; }

PTR_LIST_NODE* ptr_list_last(PTR_LIST* list) { return list != nullptr ? list->tail : nullptr; }

// A null list counts as empty; head is read without locking.
int ptr_list_is_empty(PTR_LIST* list) { return list == nullptr || list->head == nullptr ? 1 : 0; }
