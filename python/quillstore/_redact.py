"""URLs, texts and storage options as they may be shown: every message, log line,
progress label, JSON output and report page that names a URL or shows options
passes through `redact` (a URL or any text holding URLs) or `redact_options`.

What is hidden (replaced by `***`):

- a URL's user-info password (`user:***@host`); a user name without a password is
  hidden whole (`***@host`), since tokens are commonly given that way;
- the values of query (and fragment) parameters that carry credentials: signatures,
  tokens, keys and credentials of presigned S3/GCS URLs (`X-Amz-Signature`,
  `X-Amz-Credential`, `X-Amz-Security-Token`, `X-Goog-Signature`, ...), SAS
  signatures (`sig`; `sv`, `se`, `sp` and the like stay), `token`, `access_token`,
  `key`, `api_key`, `password`, `secret`, ...;
- storage options whose name says credential, at any depth (`key`, `secret`, `token`,
  `password`, `session_token`, `aws_secret_access_key`, `access_key_id`,
  `service_account_key`, ...), and the values of headers `Authorization`,
  `Proxy-Authorization`, `Cookie` and any header the caller lists in
  `credential_headers`.

A name is a credential's when one of its words (split at punctuation and case
changes) is key, sig, pwd, pass, auth or jwt, or it contains secret, token, passw,
credential, signature, cookie, authorization or session. Key ids (`access_key_id`)
are hidden too: fsspec's `key` is the access key id, and both name the account.
Values that are booleans or None (`anon`, `skip_signature`) are never credentials
and are shown as they are; objects (credential providers) are shown by their type.
"""
from __future__ import annotations

import re
import urllib.parse
from collections.abc import Iterable, Mapping
from typing import Any

REDACTED = "***"
# Headers that carry credentials whatever the caller says.
CREDENTIAL_HEADERS = ("authorization", "proxy-authorization", "cookie")
# The storage option (for http(s) URLs) listing more headers that carry credentials.
CREDENTIAL_HEADERS_OPTION = "credential_headers"

_WORDS = frozenset({"key", "keys", "sig", "pwd", "pass", "auth", "jwt", "apikey"})
_PARTS = ("secret", "token", "passw", "credential", "signature", "cookie", "authorization",
          "session")
_WORD = re.compile(r"[A-Z]+(?![a-z])|[A-Z]?[a-z]+|[0-9]+")
# A URL inside a text: a scheme, its slashes and everything up to white space or a quote.
_URL = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://[^\s'\"<>`]+")
# A query parameter anywhere in a text: `?name=value` or `&name=value`.
_LOOSE_PARAM = re.compile(r"(?P<lead>[?&;])(?P<name>[^=&;#?\s'\"<>`]+)=(?P<value>[^&;#\s'\"<>`]*)")
# A quoted name and quoted value, as a mapping's repr or JSON shows them.
_QUOTED_PAIR = re.compile(r"""(?P<q>['"])(?P<name>[^'"\s]{1,100})(?P=q)(?P<sep>\s*:\s*)"""
                          r"""(?P<v>['"])(?P<value>(?:\\.|(?!(?P=v)).)*)(?P=v)""")


def is_secret_name(name: str) -> bool:
    """Whether a parameter, option or header of this name carries a credential."""
    low = name.lower()
    if any(part in low for part in _PARTS):
        return True
    return low in _WORDS or any(w.lower() in _WORDS for w in _WORD.findall(name))


def redact(text: str) -> str:
    """`text` (a URL, or a message holding URLs or a mapping's repr) with every
    credential replaced by `***`."""
    if not isinstance(text, str):
        return text
    out = _URL.sub(_url_in_text, text)
    first = _URL.search(out) if "=" in out else None
    if first is not None:
        # The query of a URL the first pass saw only in part (a space in its path).
        out = out[:first.start()] + _LOOSE_PARAM.sub(_loose_param, out[first.start():])
    return _QUOTED_PAIR.sub(_quoted_pair, out) if ":" in out else out


def redact_url(url: str) -> str:
    """`url`, all of it one URL (spaces included, as a user may write them), with its
    credentials replaced by `***`."""
    return _redact_url(url) if isinstance(url, str) else url


def redact_options(options: Mapping[str, Any] | None,
                   headers: Iterable[str] = ()) -> dict[str, Any]:
    """A copy of storage options fit to show: credential values replaced by `***`,
    URLs among the values redacted. `headers` names further credential headers."""
    if not options:
        return {}
    extra = set(headers) | set(_listed(options.get(CREDENTIAL_HEADERS_OPTION)))
    return _mapping(options, {h.lower() for h in extra})


def _listed(value: Any) -> list[str]:
    if isinstance(value, str):
        return [value]
    if isinstance(value, Iterable) and not isinstance(value, (bytes, Mapping)):
        return [v for v in value if isinstance(v, str)]
    return []


def _mapping(options: Mapping[Any, Any], headers: set[str]) -> dict[Any, Any]:
    out: dict[Any, Any] = {}
    for name, value in options.items():
        if isinstance(name, str) and name.lower() == "headers" and isinstance(value, Mapping):
            out[name] = {h: _value(v, h, headers | set(CREDENTIAL_HEADERS))
                         for h, v in value.items()}
        else:
            out[name] = _value(value, name, headers)
    return out


def _value(value: Any, name: Any, headers: set[str]) -> Any:
    if value is None or isinstance(value, bool):
        return value
    if isinstance(name, str) and (is_secret_name(name) or name.lower() in headers):
        if name == CREDENTIAL_HEADERS_OPTION:   # a list of names, not a credential
            return value
        return REDACTED
    if isinstance(value, (int, float)):
        return value
    if isinstance(value, Mapping):
        return _mapping(value, headers)
    if isinstance(value, (list, tuple)):
        return type(value)(_value(v, None, headers) for v in value)
    if isinstance(value, str):
        return redact(value)
    if isinstance(value, bytes):
        return REDACTED
    # An object (a credential provider, a session): only its type is shown.
    return f"<{type(value).__name__}>"


def _url_in_text(m: re.Match[str]) -> str:
    # Punctuation that ends a sentence or a bracket is the text's, not the URL's.
    url = m.group(0)
    cut = len(url.rstrip(".,;:!?)]}"))
    return _redact_url(url[:cut]) + url[cut:]


def _redact_url(url: str) -> str:
    try:
        parts = urllib.parse.urlsplit(url)
        netloc = parts.netloc
    except ValueError:
        # Not parseable as a URL (an unbalanced '['): hide all but its scheme.
        return url[:url.index(":") + 3] + REDACTED
    if "@" in netloc:
        userinfo, _, host = netloc.rpartition("@")
        user, colon, _ = userinfo.partition(":")
        netloc = f"{user}:{REDACTED}@{host}" if colon else f"{REDACTED}@{host}"
    query = _params(parts.query)
    fragment = _params(parts.fragment)
    if (netloc, query, fragment) == (parts.netloc, parts.query, parts.fragment):
        return url
    # Rebuilt from the pieces as they were, so nothing else of the URL changes.
    out = f"{parts.scheme}://{netloc}{parts.path}"
    if query or "?" in url.split("#", 1)[0]:
        out += "?" + query
    if fragment or "#" in url:
        out += "#" + fragment
    return out


def _params(text: str) -> str:
    if "=" not in text:
        return text
    out = []
    for pair in re.split(r"([&;])", text):
        name, eq, _ = pair.partition("=")
        if eq and is_secret_name(urllib.parse.unquote_plus(name)):
            pair = f"{name}={REDACTED}"
        out.append(pair)
    return "".join(out)


def _loose_param(m: re.Match[str]) -> str:
    value = m.group("value")
    tail = value[len(value.rstrip(".,;:!?)]}")):]   # the text's punctuation
    if value in ("", REDACTED) or not is_secret_name(urllib.parse.unquote_plus(m.group("name"))):
        return m.group(0)
    return f"{m.group('lead')}{m.group('name')}={REDACTED}{tail}"


def _quoted_pair(m: re.Match[str]) -> str:
    if not is_secret_name(m.group("name")) or m.group("value") == REDACTED:
        return m.group(0)
    return f"{m.group('q')}{m.group('name')}{m.group('q')}{m.group('sep')}" \
           f"{m.group('v')}{REDACTED}{m.group('v')}"


def redact_exception(exc: BaseException) -> BaseException:
    """`exc` with the credentials in its text arguments (and an OSError's file names)
    replaced, in place, so it can be raised on as it is."""
    exc.args = tuple(redact(a) if isinstance(a, str) else a for a in exc.args)
    if isinstance(exc, OSError):
        for attr in ("filename", "filename2"):
            value = getattr(exc, attr, None)
            if isinstance(value, str):
                setattr(exc, attr, redact(value))
    return exc
