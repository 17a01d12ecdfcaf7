// The link's FIFO of queued frames.
#include "LLMessageQueue.h"

#include <algorithm>

// Frames taken out earlier by Dequeue are not freed here, since their buffer pointer went with the
// copy.
LLMessageQueue::~LLMessageQueue()
{
    for (MessageStruct& message : m_Messages)
        delete[] message.buffer;
}

void LLMessageQueue::Enqueue(const MessageStruct& message)
{
    m_Messages.push_back(message);
}

void LLMessageQueue::Dequeue(MessageStruct& message)
{
    // On an empty queue `message` keeps whatever it held before.
    if (m_Messages.empty())
        return;
    message = m_Messages.front();
    m_Messages.pop_front();
}

bool LLMessageQueue::Empty() const
{
    return m_Messages.empty();
}

unsigned LLMessageQueue::Size() const
{
    return static_cast<unsigned>(m_Messages.size());
}

std::deque<MessageStruct>::iterator LLMessageQueue::Locate(uint64_t serial)
{
    // Frames are queued in the order of their serials: a search by halves.
    auto it = std::lower_bound(
        m_Messages.begin(), m_Messages.end(), serial,
        [](const MessageStruct& message, uint64_t wanted) { return message.serial < wanted; });
    // lower_bound stops at the first serial not below the wanted one; with serials 3, 5, 8, a
    // search for 6 stops at 8, which differs, so the search reports end.
    if (it != m_Messages.end() && it->serial != serial)
        return m_Messages.end();
    return it;
}

MessageStruct* LLMessageQueue::Find(uint64_t serial)
{
    auto it = Locate(serial);
    return it == m_Messages.end() ? nullptr : &*it;
}

bool LLMessageQueue::Remove(uint64_t serial)
{
    auto it = Locate(serial);
    if (it == m_Messages.end())
        return false;
    // The buffer is freed before erase, because erase drops the queue's only pointer to it.
    delete[] it->buffer;
    m_Messages.erase(it);
    return true;
}
