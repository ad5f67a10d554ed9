#include "media/encoder_subscribers.h"

#include <algorithm>

CEncoderSubscribers::CEncoderSubscribers() : m_lock(sys_os_create_mutex()) {}

CEncoderSubscribers::~CEncoderSubscribers() { sys_os_destroy_sem(m_lock); }

void CEncoderSubscribers::add(ENCODER_OUTPUT_CB callback, void* context)
{
    if (callback == nullptr)
        return;
    sys_os_mutex_lock(m_lock);
    auto it = std::find_if(m_list.begin(), m_list.end(), [&](const ENCODER_SUBSCRIBER& s) {
        return s.callback == callback && s.context == context;
    });
    if (it == m_list.end())
        m_list.push_back(ENCODER_SUBSCRIBER{1, callback, context});
    sys_os_mutex_unlock(m_lock);
}

void CEncoderSubscribers::del(ENCODER_OUTPUT_CB callback, void* context)
{
    sys_os_mutex_lock(m_lock);
    auto it = std::find_if(m_list.begin(), m_list.end(), [&](const ENCODER_SUBSCRIBER& s) {
        return s.callback == callback && s.context == context;
    });
    if (it != m_list.end())
        m_list.erase(it);
    sys_os_mutex_unlock(m_lock);
}

int CEncoderSubscribers::count()
{
    sys_os_mutex_lock(m_lock);
    int n = static_cast<int>(m_list.size());
    sys_os_mutex_unlock(m_lock);
    return n;
}
