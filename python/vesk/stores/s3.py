# mypy: disallow-untyped-calls=False, warn-return-any=False
# (boto3 and botocore are untyped.)
"""A Zarr store on S3-compatible object storage, through boto3.

``S3Store("s3://bucket/prefix")`` keeps each key of a Zarr store as the object
``prefix/key`` of the bucket. It reads whole objects and byte ranges, writes,
creates only where nothing is (``If-None-Match: *``), deletes and lists.

Credentials and the endpoint come only from the environment and the standard
AWS configuration files (``AWS_ACCESS_KEY_ID`` and ``AWS_SECRET_ACCESS_KEY``,
``AWS_PROFILE``, ``~/.aws/credentials``, ``~/.aws/config``,
``AWS_ENDPOINT_URL`` for a server other than Amazon's), never from arguments:
they are in no command line, no repr, no pickled store (a Dask task's store
finds its worker's own) and no error message. No instance or container
metadata service is asked for them.

A listing names each key once, also where the server repeats keys, and sizes
come from each object itself, not from listings: radosgw's posix back end
lists an object written after its listing cache was made twice, the second
time with a wrong size.

Every request is bounded in time (connecting and each read of the answer
wait at most ``timeout`` seconds) and retried as botocore's standard retry
mode allows (throttling, server errors, dropped connections), up to
``attempts`` tries in all. What still fails raises ``ObjectStoreError`` (an
``OSError``) with one line naming the store's URL and what went wrong: the
credentials refused, no such bucket, an endpoint that does not answer.
"""

from __future__ import annotations

import asyncio
import os
import re
import threading
from collections.abc import AsyncIterator, Iterable, Iterator
from typing import Any, Final, Self

try:
    import boto3  # type: ignore[import-untyped]
    import botocore.config  # type: ignore[import-untyped]
    import botocore.exceptions  # type: ignore[import-untyped]
    import botocore.session  # type: ignore[import-untyped]
except ModuleNotFoundError as _e:
    raise ImportError(
        f"vesk.stores.s3 needs {_e.name}, which is not installed: pip install 'vesk_cpp[s3]'",
        name=__name__,
    ) from None
from zarr.abc.store import (
    ByteRequest,
    OffsetByteRequest,
    RangeByteRequest,
    Store,
    SuffixByteRequest,
)
from zarr.core.buffer import Buffer, BufferPrototype

# Bucket names as S3 takes them: 3 to 63 lower-case letters, digits, dots and hyphens.
URL: Final = re.compile(r"s3://([a-z0-9][a-z0-9.-]{1,61}[a-z0-9])(?:/(.*))?")
# Error codes of refused credentials.
REFUSED: Final = frozenset(
    {
        "AccessDenied",
        "InvalidAccessKeyId",
        "SignatureDoesNotMatch",
        "InvalidToken",
        "ExpiredToken",
        "403",
    }
)
MISSING: Final = frozenset({"NoSuchKey", "404", "NotFound"})
# Credential sources beyond the environment and the configuration files: services
# on the network that a machine in a cloud may offer.
METADATA_PROVIDERS: Final = ("container-role", "iam-role")
DELETE_BATCH: Final = 1000  # the most keys one DeleteObjects request takes
# What a client is made from, besides the files these name.
ENVIRON: Final = (
    "AWS_ENDPOINT_URL",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "AWS_PROFILE",
    "AWS_DEFAULT_REGION",
    "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_CONFIG_FILE",
)
# The clients of this process, by what they were made from (in memory only).
_shared: dict[tuple[Any, ...], Any] = {}
_shared_lock = threading.Lock()


class ObjectStoreError(OSError):
    """A request to object storage that failed; the message says why, in one line."""


def parse_url(url: str) -> tuple[str, str]:
    """The bucket and the key prefix (no slash at either end) of "s3://bucket/prefix"."""
    m = URL.fullmatch(url)
    if not m:
        raise ValueError(f"{url!r}: not an S3 URL of the form s3://bucket/prefix")
    prefix = (m.group(2) or "").strip("/")
    if prefix and any(part in ("", ".", "..") for part in prefix.split("/")):
        raise ValueError(f"{url!r}: the prefix has an empty, '.' or '..' part")
    return m.group(1), prefix


def byte_range(request: ByteRequest | None) -> str | None:
    """The HTTP Range header of a Zarr byte request ("" for an empty range)."""
    match request:
        case None:
            return None
        case RangeByteRequest(start, end):
            return f"bytes={start}-{end - 1}" if end > start else ""
        case OffsetByteRequest(offset):
            return f"bytes={offset}-"
        case SuffixByteRequest(suffix):
            return f"bytes=-{suffix}" if suffix > 0 else ""
    raise TypeError(f"not a byte request: {request!r}")


class S3Store(Store):
    """A Zarr store of the objects under s3://bucket/prefix."""

    def __init__(
        self, url: str, *, read_only: bool = False, timeout: float = 30.0, attempts: int = 5
    ) -> None:
        super().__init__(read_only=read_only)
        self.bucket, self.prefix = parse_url(url)
        self.url = f"s3://{self.bucket}/{self.prefix}".rstrip("/")
        if not timeout > 0 or type(attempts) is not int or attempts < 1:
            raise ValueError(
                f"timeout must be above 0 and attempts 1 or more, not {timeout} and {attempts}"
            )
        self.timeout = timeout
        self.attempts = attempts
        self._client: Any = None
        self._lock = threading.Lock()

    def __repr__(self) -> str:
        return f"S3Store({self.url!r}, read_only={self.read_only})"

    def __str__(self) -> str:
        return self.url

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, S3Store):
            return False
        return (other.url, other.read_only) == (self.url, self.read_only)

    def __hash__(self) -> int:
        return hash((self.url, self.read_only))

    def __getstate__(self) -> dict[str, Any]:
        # Pickled without its client, and so without credentials: a Dask worker's copy
        # makes its own from the worker's environment.
        return {
            "url": self.url,
            "read_only": self.read_only,
            "timeout": self.timeout,
            "attempts": self.attempts,
        }

    def __setstate__(self, state: dict[str, Any]) -> None:
        S3Store.__init__(
            self,
            state["url"],
            read_only=state["read_only"],
            timeout=state["timeout"],
            attempts=state["attempts"],
        )

    def with_read_only(self, read_only: bool = False) -> Self:
        return type(self)(
            self.url, read_only=read_only, timeout=self.timeout, attempts=self.attempts
        )

    # --- requests ---------------------------------------------------------------------

    def client(self) -> Any:
        """The store's boto3 client, made on first use, shared by the stores of
        this process that have the same bounds and the same environment: one
        pool of connections per process (a pack's tasks each open a store)."""
        with self._lock:
            if self._client is None:
                ident = (os.getpid(), self.timeout, self.attempts, *map(os.environ.get, ENVIRON))
                with _shared_lock:
                    self._client = _shared.get(ident)
                    if self._client is None:
                        self._client = _shared[ident] = self.new_client()
            return self._client

    def new_client(self) -> Any:
        session = botocore.session.get_session()
        resolver = session.get_component("credential_provider")
        for name in METADATA_PROVIDERS:
            resolver.remove(name)
        config = botocore.config.Config(
            connect_timeout=self.timeout,
            read_timeout=self.timeout,
            retries={"mode": "standard", "total_max_attempts": self.attempts},
            max_pool_connections=32,
        )
        return boto3.session.Session(botocore_session=session).client("s3", config=config)

    def key(self, key: str) -> str:
        """The object name of a store key (or of a key prefix)."""
        return f"{self.prefix}/{key}" if self.prefix else key

    def error(self, e: Exception, what: str) -> ObjectStoreError:
        """The one-line error of a failed request (never any part of the credentials)."""
        if isinstance(e, botocore.exceptions.ClientError):
            code = str(e.response.get("Error", {}).get("Code", ""))
            status = e.response.get("ResponseMetadata", {}).get("HTTPStatusCode")
            if code in REFUSED:
                return ObjectStoreError(
                    f"{self.url}: the object store refuses the credentials ({code}); they come "
                    f"from AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY or the AWS configuration "
                    f"files"
                )
            if code == "NoSuchBucket":
                return ObjectStoreError(f"{self.url}: no bucket {self.bucket} at the endpoint")
            return ObjectStoreError(f"{self.url}: {what} failed: {code or 'error'} (HTTP {status})")
        if isinstance(e, botocore.exceptions.NoCredentialsError):
            return ObjectStoreError(
                f"{self.url}: no credentials for the object store: set AWS_ACCESS_KEY_ID and "
                f"AWS_SECRET_ACCESS_KEY, or a profile in the AWS configuration files"
            )
        if isinstance(
            e,
            botocore.exceptions.EndpointConnectionError
            | botocore.exceptions.ConnectTimeoutError
            | botocore.exceptions.ReadTimeoutError
            | botocore.exceptions.ConnectionClosedError,
        ):
            endpoint = self.client().meta.endpoint_url
            return ObjectStoreError(
                f"{self.url}: the object store at {endpoint} does not answer "
                f"({type(e).__name__}, after {self.attempts} tries)"
            )
        return ObjectStoreError(f"{self.url}: {what} failed: {type(e).__name__}")

    def call(self, op: str, what: str, **kwargs: Any) -> Any:
        """Request `op` of the bucket; failures raise ObjectStoreError."""
        try:
            return getattr(self.client(), op)(Bucket=self.bucket, **kwargs)
        except (botocore.exceptions.BotoCoreError, botocore.exceptions.ClientError) as e:
            raise self.error(e, what) from None

    def _get(
        self, key: str, prototype: BufferPrototype, request: ByteRequest | None
    ) -> Buffer | None:
        header = byte_range(request)
        if header == "":
            return prototype.buffer.from_bytes(b"")
        try:
            answer = self.client().get_object(
                Bucket=self.bucket, Key=self.key(key), **({"Range": header} if header else {})
            )
            return prototype.buffer.from_bytes(answer["Body"].read())
        except botocore.exceptions.ClientError as e:
            code = str(e.response.get("Error", {}).get("Code", ""))
            if code in MISSING:
                return None
            if code == "InvalidRange":  # a range that starts past the end: nothing there
                return prototype.buffer.from_bytes(b"")
            raise self.error(e, f"reading {key}") from None
        except botocore.exceptions.BotoCoreError as e:
            raise self.error(e, f"reading {key}") from None

    def _head(self, key: str) -> dict[str, Any] | None:
        try:
            return self.client().head_object(Bucket=self.bucket, Key=self.key(key))
        except botocore.exceptions.ClientError as e:
            if str(e.response.get("Error", {}).get("Code", "")) in MISSING:
                return None
            raise self.error(e, f"looking up {key}") from None
        except botocore.exceptions.BotoCoreError as e:
            raise self.error(e, f"looking up {key}") from None

    def _put(self, key: str, value: Buffer, only_new: bool = False) -> None:
        self._check_writable()
        extra = {"IfNoneMatch": "*"} if only_new else {}
        try:
            self.client().put_object(
                Bucket=self.bucket, Key=self.key(key), Body=value.to_bytes(), **extra
            )
        except botocore.exceptions.ClientError as e:
            code = str(e.response.get("Error", {}).get("Code", ""))
            if only_new and code in ("PreconditionFailed", "412"):
                return  # something is there already
            raise self.error(e, f"writing {key}") from None
        except botocore.exceptions.BotoCoreError as e:
            raise self.error(e, f"writing {key}") from None

    def _delete_keys(self, keys: list[str]) -> None:
        self._check_writable()
        for i in range(0, len(keys), DELETE_BATCH):
            batch = [{"Key": self.key(k)} for k in keys[i : i + DELETE_BATCH]]
            answer = self.call(
                "delete_objects", "deleting", Delete={"Objects": batch, "Quiet": True}
            )
            failed = answer.get("Errors") or []
            if failed:
                first = failed[0]
                raise ObjectStoreError(
                    f"{self.url}: {len(failed)} objects not deleted, as {first.get('Key')} "
                    f"({first.get('Code')})"
                )

    def _pages(self, prefix: str, delimiter: bool) -> Iterator[dict[str, Any]]:
        """The answers of a listing of the objects whose names start with `prefix`."""
        token: dict[str, str] = {}
        while True:
            page = self.call(
                "list_objects_v2",
                "listing",
                Prefix=prefix,
                **({"Delimiter": "/"} if delimiter else {}),
                **token,
            )
            yield page
            if not page.get("IsTruncated"):
                return
            token = {"ContinuationToken": page["NextContinuationToken"]}

    async def _listing(self, prefix: str, delimiter: bool) -> AsyncIterator[dict[str, Any]]:
        pages = self._pages(prefix, delimiter)
        while (page := await asyncio.to_thread(next, pages, None)) is not None:
            yield page

    def _relative(self, name: str) -> str:
        return name[len(self.prefix) + 1 :] if self.prefix else name

    # --- zarr.abc.store.Store -------------------------------------------------------------

    @property
    def supports_writes(self) -> bool:
        return True

    @property
    def supports_deletes(self) -> bool:
        return True

    @property
    def supports_listing(self) -> bool:
        return True

    async def get(
        self, key: str, prototype: BufferPrototype, byte_range: ByteRequest | None = None
    ) -> Buffer | None:
        return await asyncio.to_thread(self._get, key, prototype, byte_range)

    async def get_partial_values(
        self,
        prototype: BufferPrototype,
        key_ranges: Iterable[tuple[str, ByteRequest | None]],
    ) -> list[Buffer | None]:
        return list(await asyncio.gather(*(self.get(k, prototype, r) for k, r in key_ranges)))

    async def exists(self, key: str) -> bool:
        return await asyncio.to_thread(self._head, key) is not None

    async def getsize(self, key: str) -> int:
        head = await asyncio.to_thread(self._head, key)
        if head is None:
            raise FileNotFoundError(key)
        return int(head["ContentLength"])

    async def set(self, key: str, value: Buffer) -> None:
        await asyncio.to_thread(self._put, key, value)

    async def set_if_not_exists(self, key: str, value: Buffer) -> None:
        await asyncio.to_thread(self._put, key, value, True)

    async def delete(self, key: str) -> None:
        self._check_writable()
        await asyncio.to_thread(self.call, "delete_object", f"deleting {key}", Key=self.key(key))

    async def delete_dir(self, prefix: str) -> None:
        self._check_writable()
        if prefix and not prefix.endswith("/"):
            prefix += "/"
        keys = [k async for k in self.list_prefix(prefix)]
        await asyncio.to_thread(self._delete_keys, keys)

    async def list(self) -> AsyncIterator[str]:
        async for key in self.list_prefix(""):
            yield key

    async def list_prefix(self, prefix: str) -> AsyncIterator[str]:
        seen = set()
        async for page in self._listing(self.key(prefix), delimiter=False):
            for o in page.get("Contents", []):
                if o["Key"] not in seen:
                    seen.add(o["Key"])
                    yield self._relative(o["Key"])

    async def list_dir(self, prefix: str) -> AsyncIterator[str]:
        prefix = prefix.rstrip("/")
        under = self.key(f"{prefix}/" if prefix else "")
        seen = set()
        async for page in self._listing(under, delimiter=True):
            names = [p["Prefix"] for p in page.get("CommonPrefixes", [])]
            names += [o["Key"] for o in page.get("Contents", [])]
            for name in names:
                child = name[len(under) :].rstrip("/")
                if child and child not in seen:
                    seen.add(child)
                    yield child
