#!/usr/bin/env python3
"""scripts/check-coroutines against small sources: what it must find, and the forms it must
leave alone (a lambda's coroutine inside a plain function, named awaitables, folders of
installed packages)."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-coroutines")


def run_check(*paths):
    done = subprocess.run([sys.executable, CHECK, *paths], capture_output=True, text=True, timeout=60)
    found = [line for line in done.stdout.splitlines() if not line.startswith("check-coroutines:")]
    return done.returncode, found


# (name, source, findings as (line, words in the report))
CASES = [
    ("binding in a plain function that starts a lambda coroutine", """
        TEST(A, B) {
          auto [tx, rx] = channel<int>(1);
          spawn(ex, "x", [](Receiver<int> rx) -> Task<void> { co_await rx.recv(); }(std::move(rx)));
        }
     """, []),
    ("binding inside statement blocks of a coroutine", """
        Task<void> read(Ws& ws) {
          for (;;) {
            if (ready) {
              auto [ec, n] = co_await ws.read();
            }
          }
        }
     """, [(4, "structured binding")]),
    ("binding in a coroutine that also starts a lambda coroutine", """
        Task<void> outer() {
          auto h = spawn(ex, "x", [](int a) -> Task<void> { co_return; }(1));
          auto [a, b] = pair();
          co_await std::move(h);
        }
     """, [(3, "structured binding")]),
    ("awaitables made inside an awaitable operator", """
        Task<int> race(Receiver<int>& rx, CancellationToken token) {
          auto v = co_await (rx.recv() || token.cancelled());
          co_return 1;
        }
     """, [(2, "awaitable operator")]),
    ("named awaitables raced", """
        Task<int> race(Receiver<int>& rx, CancellationToken token) {
          auto received = rx.recv();
          auto cancelled = token.cancelled();
          auto v = co_await (std::move(received) || std::move(cancelled));
          co_return 1;
        }
     """, []),
    ("a lambda coroutine with captures, and one with parameters", """
        void f(Receiver<int>& rx) {
          auto a = run([&]() -> Task<int> { co_return *co_await rx.recv(); }());
          auto b = run([](Receiver<int>& rx) -> Task<int> { co_return *co_await rx.recv(); }(rx));
        }
     """, [(2, "lambda coroutine with captures")]),
    ("a lambda made inside co_await, and a reviewed line", """
        Task<void> g(Pool& pool) {
          co_await spawn_blocking(pool, [] { return 1; });
          co_await spawn_blocking(pool, [] { return 2; });  // coroutine-check: ok (reviewed)
        }
     """, [(2, "temporary with a destructor")]),
]


class CheckCoroutines(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, source, expected in CASES:
                with self.subTest(name):
                    path = os.path.join(tmp, "case.cpp")
                    with open(path, "w") as f:
                        f.write(textwrap.dedent(source).lstrip("\n"))
                    rc, found = run_check(path)
                    self.assertEqual(rc, 1 if expected else 0, found)
                    self.assertEqual(len(found), len(expected), found)
                    for (line, words), report in zip(expected, found):
                        self.assertTrue(report.startswith(f"{path}:{line}: "), report)
                        self.assertIn(words, report)

    def test_folders_of_installed_packages_are_skipped(self):
        breach = "Task<void> f() {\n  auto [a, b] = co_await g();\n}\n"
        with tempfile.TemporaryDirectory() as tmp:
            for folder in ("node_modules/pkg", "dist", "src"):
                os.makedirs(os.path.join(tmp, folder), exist_ok=True)
                with open(os.path.join(tmp, folder, "x.cpp"), "w") as f:
                    f.write(breach)
            rc, found = run_check(tmp)
            self.assertEqual(rc, 1)
            self.assertEqual(found, [f"{os.path.join(tmp, 'src', 'x.cpp')}:2: structured binding in a coroutine"])


if __name__ == "__main__":
    unittest.main()
