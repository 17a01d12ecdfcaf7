// The link's FIFO of queued frames.
#include "LLMessageQueue.h"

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
    if (m_Messages.empty())
        return;
    message = m_Messages.front();
    m_Messages.erase(m_Messages.begin());
}

bool LLMessageQueue::Empty() const
{
    return m_Messages.empty();
}

unsigned LLMessageQueue::Size() const
{
    return static_cast<unsigned>(m_Messages.size());
}

bool LLMessageQueue::Remove(uint64_t serial)
{
    for (auto it = m_Messages.begin(); it != m_Messages.end(); ++it) {
        if (it->serial == serial) {
            delete[] it->buffer;
            m_Messages.erase(it);
            return true;
        }
    }
    return false;
}
