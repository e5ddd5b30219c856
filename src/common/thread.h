// Starting the program's worker threads: detached pthreads with a 4 MiB stack,
// never joined. Each thread stops cooperatively through its command word.
#pragma once
#include <functional>
#include <memory>
#include <pthread.h>

constexpr size_t kThreadStackBytes = 4u * 1024u * 1024u;

// Starts body on a new detached thread; false when the thread could not be made
// (body then never runs).
inline bool thr_startDetached(std::function<void()> body) {
  auto* job = new std::function<void()>(std::move(body));
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete job;
    return false;
  }
  pthread_attr_setstacksize(&attr, kThreadStackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete job;
    return false;
  }
  return true;
}
