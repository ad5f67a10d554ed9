// A doubly linked list of opaque data pointers with an optional mutex of its
// own; frame sources keep their consumer entries in one.
#pragma once

#include "base/sys_os.h"

struct PTR_LIST_NODE {
    PTR_LIST_NODE* next;
    PTR_LIST_NODE* prev;
    void* data;
};

struct PTR_LIST {
    PTR_LIST_NODE* head;
    PTR_LIST_NODE* tail;
    SYS_SEM mutex;  // null when the owner guards the list with its own lock
};

PTR_LIST* ptr_list_create(bool with_mutex);
// Both free every node's non-null data with free().
void ptr_list_free(PTR_LIST* list);
void ptr_list_clear(PTR_LIST* list);

int ptr_list_add(PTR_LIST* list, void* data);
int ptr_list_add_head(PTR_LIST* list, void* data);
// Inserts after node, or at the head when node is null.
int ptr_list_insert(PTR_LIST* list, PTR_LIST_NODE* node, void* data);

// The removers leave the data to its owner.
int ptr_list_del_head(PTR_LIST* list);
int ptr_list_del_tail(PTR_LIST* list);
int ptr_list_del_head_nolock(PTR_LIST* list);
// Takes no lock, for use inside a walk; the walk must end right after it.
int ptr_list_del_node(PTR_LIST* list, PTR_LIST_NODE* node);
int ptr_list_del_data(PTR_LIST* list, void* data);

int ptr_list_count(PTR_LIST* list);

// A walk holds the list's mutex from start to end.
PTR_LIST_NODE* ptr_list_lookup_start(PTR_LIST* list);
PTR_LIST_NODE* ptr_list_lookup_next(PTR_LIST* list, PTR_LIST_NODE* node);
void ptr_list_lookup_end(PTR_LIST* list);
PTR_LIST_NODE* ptr_list_lookback_start(PTR_LIST* list);
PTR_LIST_NODE* ptr_list_lookback_next(PTR_LIST* list, PTR_LIST_NODE* node);
void ptr_list_lookback_end(PTR_LIST* list);

void ptr_list_lock(PTR_LIST* list);
void ptr_list_unlock(PTR_LIST* list);

PTR_LIST_NODE* ptr_list_first(PTR_LIST* list);
PTR_LIST_NODE* ptr_list_last(PTR_LIST* list);
int ptr_list_is_empty(PTR_LIST* list);
