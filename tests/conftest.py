import numpy as np
import pytest
from hypothesis import HealthCheck, settings

# Property tests: a modest, reproducible run by default; `--slow` (or
# `--hypothesis-profile slow`) tries many more random inputs and keeps the
# failures it finds in .hypothesis/ for the next run.
settings.register_profile(
    "default",
    max_examples=40,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "slow",
    max_examples=1500,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.load_profile("default")


def pytest_addoption(parser):
    parser.addoption(
        "--slow",
        action="store_true",
        help="run the property tests and fuzzers with the 'slow' profile",
    )


def pytest_configure(config):
    if config.getoption("--slow"):
        settings.load_profile("slow")


@pytest.fixture
def rng():
    return np.random.default_rng(20261216)
