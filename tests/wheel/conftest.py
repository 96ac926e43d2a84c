import os

import pytest


def pytest_collection_modifyitems(config, items):
    """These checks hold only for an installed wheel (a development install links Debian's
    libraries): `make test-wheel` asks for them with QUORVEL_TEST_WHEEL=1."""
    if os.environ.get("QUORVEL_TEST_WHEEL") == "1":
        return
    skip = pytest.mark.skip(reason="checks of an installed wheel: run by make test-wheel")
    for item in items:
        if "tests/wheel/" in str(item.path).replace(os.sep, "/"):
            item.add_marker(skip)
