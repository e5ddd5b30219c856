// Starting the program's worker threads: detached pthreads with a 4 MiB stack,
// never joined. Each thread stops cooperatively through its command word.
#pragma once
#include <cerrno>
#include <functional>
#include <memory>
#include <new>
#include <pthread.h>

constexpr size_t kThreadStackBytes = 4u * 1024u * 1024u;

// Starts body on a new detached thread. 0 when it runs; else the reason it
// could not be made, as an errno value (EAGAIN: no room for another thread
// or its stack; ENOMEM: no memory), and body then never runs.
inline int thr_start(std::function<void()> body) {
  std::function<void()>* job = nullptr;
  try {
    job = new std::function<void()>(std::move(body));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    delete job;
    return rc;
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
    return rc;
  }
  return 0;
}

// The same; false when the thread could not be made.
inline bool thr_startDetached(std::function<void()> body) { return thr_start(std::move(body)) == 0; }
