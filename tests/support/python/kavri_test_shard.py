"""pytest -p kavri_test_shard --shard K/N: only the K-th of N parts of the tests collected
(every N-th test from the K-th, so that slow neighbours spread over the parts). The ctest
registers a long pytest file as N tests this way, so no one of them holds up `ctest -j`.
"""


def pytest_addoption(parser):
    parser.addoption("--shard", default=None, metavar="K/N", help="run the K-th of N parts of the tests (K from 1)")


def pytest_collection_modifyitems(config, items):
    shard = config.getoption("shard")
    if not shard:
        return
    k, n = (int(part) for part in shard.split("/"))
    if not 1 <= k <= n:
        raise ValueError(f"--shard {shard}: K is 1 to N")
    kept = [item for i, item in enumerate(items) if i % n == k - 1]
    config.hook.pytest_deselected(items=[item for i, item in enumerate(items) if i % n != k - 1])
    items[:] = kept
