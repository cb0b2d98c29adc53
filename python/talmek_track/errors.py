"""The errors of a file-to-results run, each with a one-line message for the user."""

from __future__ import annotations

import importlib
import os
import re
from collections.abc import Callable
from types import ModuleType


class TrackError(Exception):
    """A run that cannot go on; the message is one line for the user.

    A message may name options (the one at fault, or the one that would help) as the Python
    keywords call them (``chip``, ``page``): ``options`` lists them and ``template`` names them
    through ``{0}``, ``{1}``..., so that a command can word them as its own flags (``worded``).
    Other fields of the template come from ``values``, inserted as they are (a path may hold
    braces).
    """

    def __init__(self, template: str, *, options: tuple[str, ...] = (), **values: object) -> None:
        self.template = template
        self.options = options
        self.values = values
        super().__init__(redacted(self.worded(str)))

    def worded(self, word: Callable[[str], str]) -> str:
        """The message with each option named by ``word(option)``."""
        if not self.options and not self.values:
            return self.template
        return self.template.format(*(word(name) for name in self.options), **self.values)


class OptionWarning(UserWarning):
    """A warning whose message names options, worded like ``TrackError``'s (``worded``), so that
    a command names them as its own flags."""

    def __init__(self, template: str, *, options: tuple[str, ...] = (), **values: object) -> None:
        self.template = template
        self.options = options
        self.values = values
        super().__init__(self.worded(str))

    def worded(self, word: Callable[[str], str]) -> str:
        """The message with each option named by ``word(option)``."""
        return self.template.format(*(word(name) for name in self.options), **self.values)


class OptionError(TrackError, ValueError):
    """An option outside what the matching accepts (the command's wrong usage)."""


class InputError(TrackError):
    """An input that cannot be read or used."""


class OutputError(TrackError):
    """Results that cannot be written or published."""


class ClusterError(TrackError):
    """The cluster cannot be reached or started."""


class BlockFailed(TrackError):
    """A block that failed on its worker; the message names the pair and the block's error (for
    bad input, its file and window)."""


class ImageWarning(UserWarning):
    """A warning about one image that other images of the run may share: its message is
    ``"{image}: {text}"``; ``kind`` names what they share (the command collects the warnings of one
    kind into one line naming the images) and ``detail`` what is this image's own."""

    def __init__(self, image: str, text: str, kind: str | None = None, detail: str = "") -> None:
        super().__init__(f"{image}: {text}")
        self.image, self.text, self.kind, self.detail = image, text, kind or text, detail

    def __reduce__(self) -> tuple[type[ImageWarning], tuple[str, str, str, str]]:
        return type(self), (self.image, self.text, self.kind, self.detail)


def require(module: str, extra: str) -> ModuleType:
    """Imports an optional dependency, or raises InputError naming the extra that brings it."""
    try:
        return importlib.import_module(module)
    except ImportError:
        raise InputError(f"{module} is not installed (pip install 'talmek[{extra}]')") from None


def one_line(e: BaseException) -> str:
    text = " ".join(str(e).split())
    return text or type(e).__name__


def describe_error(e: BaseException) -> str:
    """The error's message and those of the errors behind it (GDAL's reason for a failed read
    hides there), on one line."""
    texts: list[str] = []
    seen: BaseException | None = e
    while seen is not None and len(texts) < 4:
        text = " ".join(str(seen).split())
        if text and text not in texts:
            texts.append(text)
        seen = seen.__cause__ or seen.__context__
    return "; ".join(texts) or type(e).__name__


#: The user and password of a URL (``https://user:password@host/...``).
_USERINFO = re.compile(r"(?<=://)[^/@?#\s]*@")
#: The query of a URL within a message, up to the white space (or the closing punctuation) that
#: ends the URL.
_QUERY = re.compile(r"(://[^\s?#]*)\?\S*?(?=[\"'),;:.\]]*(?:\s|$))")
#: Request signatures and credentials by their usual names, wherever they stand in a message (a
#: library may quote a signed request apart from its URL).
_SIGNING = re.compile(r"(?i)\b(x-amz-(?:signature|credential|security-token)|x-goog-(?:signature|credential)"
                      r"|awsaccesskeyid|signature)=[^&\s\"']+")


def public_path(path: str) -> str:
    """An input as records may show it: a URL without its user and password and without its
    query, where signed URLs carry their credentials."""
    text = _USERINFO.sub("", str(path))
    if "://" in text and "?" in text:
        text = text.split("?", 1)[0] + "?…"
    return text


def redacted(text: str) -> str:
    """A message with every URL in it shown as ``public_path`` shows one, and request
    signatures left out wherever they stand."""
    text = _USERINFO.sub("", text)
    if "://" in text and "?" in text:
        text = _QUERY.sub(r"\1?…", text)
    return _SIGNING.sub(r"\1=…", text) if "=" in text else text


def path_text(path: object) -> str:
    """A path, or a whole message, as the command prints it: on one line and without secrets.
    Characters that would break the line or the terminal (a newline, escape sequences,
    undecodable bytes) are written as Python escapes, and URLs lose their user, password and
    query (``redacted``), so that neither a file name can forge lines of a log nor a signed URL
    leave its credentials there."""
    text = os.fsdecode(path) if isinstance(path, (str, bytes, os.PathLike)) else str(path)
    text = " ".join(text.split("\n")) if isinstance(path, BaseException) else text
    text = redacted(text)
    if text.isprintable():
        return text
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)
