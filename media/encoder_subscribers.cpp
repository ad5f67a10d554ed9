/*
 * Stores each subscriber as a malloc'd ENCODER_SUBSCRIBER in a pointer list and does every lookup,
 * insertion and removal under m_lock, the same lock forEach holds while it delivers.
 */
#include "media/encoder_subscribers.h"

#include <cstdlib>

CEncoderSubscribers::CEncoderSubscribers() : m_lock(sys_os_create_mutex()), m_list(ptr_list_create(false)) {}

CEncoderSubscribers::~CEncoderSubscribers()
{
    ptr_list_free(m_list);
    sys_os_destroy_sem(m_lock);
}

// Caller holds m_lock.
PTR_LIST_NODE* CEncoderSubscribers::find(ENCODER_OUTPUT_CB callback, void* context)
{
    for (PTR_LIST_NODE* node = ptr_list_first(m_list); node != nullptr; node = node->next) {
        const auto* s = static_cast<const ENCODER_SUBSCRIBER*>(node->data);
        if (s->callback == callback && s->context == context)
            return node;
    }
    return nullptr;
}

void CEncoderSubscribers::add(ENCODER_OUTPUT_CB callback, void* context)
{
    if (callback == nullptr)
        return;
    sys_os_mutex_lock(m_lock);
    // Lookup and insertion share one lock hold, so two threads adding the same pair insert it
    // once; if malloc or the list insert fails, the pair is silently left out.
    if (find(callback, context) == nullptr) {
        auto* s = static_cast<ENCODER_SUBSCRIBER*>(malloc(sizeof(ENCODER_SUBSCRIBER)));
        if (s != nullptr) {
            *s = ENCODER_SUBSCRIBER{1, callback, context};
            if (!ptr_list_add(m_list, s))
                free(s);
        }
    }
    sys_os_mutex_unlock(m_lock);
}

void CEncoderSubscribers::del(ENCODER_OUTPUT_CB callback, void* context)
{
    sys_os_mutex_lock(m_lock);
    PTR_LIST_NODE* node = find(callback, context);
    if (node != nullptr) {
        // The entry pointer is taken before its node is removed, and the node is not touched
        // afterwards.
        void* entry = node->data;
        ptr_list_del_node(m_list, node);
        free(entry);
    }
    sys_os_mutex_unlock(m_lock);
}

int CEncoderSubscribers::count()
{
    sys_os_mutex_lock(m_lock);
    int n = ptr_list_count(m_list);
    sys_os_mutex_unlock(m_lock);
    return n;
}
