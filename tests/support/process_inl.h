/*
 * Polls a condition every 50 ms against a steady-clock deadline; the last check after the loop
 * means a zero timeout still tests it once.
 */
#pragma once

#include <chrono>
#include <thread>

template <typename Cond>
bool wait_until(Cond cond, int timeout_s)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}
