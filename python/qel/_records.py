"""Market-data records as objects: type, channel, security, times and scaled prices."""

from __future__ import annotations

import datetime as _dt
import json
from decimal import Decimal
from typing import Any, Dict, Iterable, List, Optional, Union

#: Time zone of ``MDDate``/``MDTime`` unless the client is given another
#: (``qel.Client(exchange_tz=...)``): the exchanges' local time, UTC+8.
EXCHANGE_TZ = _dt.timezone(_dt.timedelta(hours=8), "UTC+08:00")

_UTC = _dt.timezone.utc


def _record_key(envelope: Dict[str, Any]) -> Optional[str]:
    # The envelope holds its channel, its record type code and exactly one
    # record, an object under the record's type name (QELStock, MDTrade, ...).
    for key, value in envelope.items():
        if isinstance(value, dict) and key.startswith(("QEL", "MD")):
            return key
    return None


def md_datetime(md_date: int, md_time: int, tz: _dt.tzinfo = EXCHANGE_TZ) -> Optional[_dt.datetime]:
    """The aware datetime of an ``MDDate`` (YYYYMMDD) and ``MDTime``
    (HHMMSSmmm) pair in ``tz``; None when the date is absent (0) or not a date."""
    md_date, md_time = int(md_date), int(md_time)
    if md_date <= 0:
        return None
    millis = md_time % 1000
    seconds = (md_time // 1000) % 100
    minutes = (md_time // 100000) % 100
    hours = md_time // 10000000
    try:
        return _dt.datetime(md_date // 10000, (md_date // 100) % 100, md_date % 100,
                            hours, minutes, seconds, millis * 1000, tzinfo=tz)
    except ValueError:
        return None


class Record:
    """One market-data record.

    Built from the JSON text the library delivers; the text is parsed on the
    first access to anything but :attr:`received`, so a consumer that only
    counts or forwards records pays no parsing.

    Attributes (properties):
        type: the record's type name, e.g. ``"QELStock"`` or ``"MDTrade"``.
        site_type: the site type (datafeed connection) it came from, or None
            when unknown (a record built by hand).
        channel: the server's publishing channel (``QELMessageChannel``).
        security_id: ``QELSecurityID`` (or ``SecurityID``) of the record.
        timestamp: the exchange time (``MDDate`` and ``MDTime``) as an aware datetime.
        received: the time the package received the record (aware, UTC).
        fields: the record's fields as a dict (the schema's names).
        envelope: the whole delivered document (channel, record type, record).
    """

    __slots__ = ("_text", "_received", "_tz", "_site_type", "_envelope", "_key")

    def __init__(self, text: Union[str, bytes], received: float, tz: _dt.tzinfo = EXCHANGE_TZ,
                 site_type: Optional[int] = None):
        """text: the JSON document of one record; received: its receive time
        (seconds since the epoch, as ``time.time()``); tz: time zone of the
        record's ``MDDate``/``MDTime``; site_type: the site type that
        delivered it (None or a negative value: unknown)."""
        self._text = text
        self._received = received
        self._tz = tz
        self._site_type = site_type if site_type is not None and site_type >= 0 else None
        self._envelope: Optional[Dict[str, Any]] = None
        self._key: Optional[str] = None

    def _parse(self) -> Dict[str, Any]:
        if self._envelope is None:
            self._envelope = json.loads(self._text)
            self._key = _record_key(self._envelope)
        return self._envelope

    @property
    def envelope(self) -> Dict[str, Any]:
        """The whole delivered document as a dict."""
        return self._parse()

    @property
    def type(self) -> Optional[str]:
        """The record's type name (``"QELStock"``), or None for an empty envelope."""
        self._parse()
        return self._key

    @property
    def fields(self) -> Dict[str, Any]:
        """The record's own fields (an empty dict for an empty envelope)."""
        envelope = self._parse()
        return envelope[self._key] if self._key is not None else {}

    @property
    def site_type(self) -> Optional[int]:
        """The site type (datafeed connection) the record came from, or None
        when unknown."""
        return self._site_type

    @property
    def channel(self) -> Optional[int]:
        """The publishing channel (``QELMessageChannel``)."""
        value = self._parse().get("QELMessageChannel")
        return int(value) if value is not None else None

    @property
    def security_id(self) -> Optional[str]:
        """``QELSecurityID`` of the record, else its ``SecurityID``, else None."""
        fields = self.fields
        return fields.get("QELSecurityID") or fields.get("SecurityID") or None

    @property
    def timestamp(self) -> Optional[_dt.datetime]:
        """Exchange time of the record (``MDDate``/``MDTime``), timezone-aware;
        None when the record carries no date."""
        fields = self.fields
        return md_datetime(fields.get("MDDate", 0), fields.get("MDTime", 0), self._tz)

    @property
    def received(self) -> _dt.datetime:
        """When the package received the record (timezone-aware, UTC)."""
        return _dt.datetime.fromtimestamp(self._received, _UTC)

    @property
    def received_ts(self) -> float:
        """Receive time as seconds since the epoch (``time.time()``)."""
        return self._received

    @property
    def multiplier_exponent(self) -> int:
        """``DataMultiplePowerOf10``: prices are integers scaled by 10 to this power."""
        return int(self.fields.get("DataMultiplePowerOf10", 0))

    def price(self, name: str) -> Union[Decimal, List[Decimal]]:
        """The field ``name`` (``"LastPx"``, ``"BuyPriceQueue"``, ...) as an exact
        Decimal, the transmitted integer divided by 10**DataMultiplePowerOf10;
        a list of Decimals for a repeated field. KeyError when the record has
        no such field."""
        fields = self.fields
        if name not in fields:
            raise KeyError("%s has no field %r" % (self.type, name))
        exponent = -int(fields.get("DataMultiplePowerOf10", 0))
        value = fields[name]
        if isinstance(value, list):
            return [Decimal(int(v)).scaleb(exponent) for v in value]
        return Decimal(int(value)).scaleb(exponent)

    def __repr__(self) -> str:
        try:
            return "<qel.Record %s %s channel=%s at %s>" % (self.type, self.security_id, self.channel,
                                                          self.timestamp)
        except ValueError:
            return "<qel.Record (not JSON)>"


def to_dataframe(records: Iterable[Record]) -> Any:
    """A pandas DataFrame with one row per record: ``type``, ``site_type``,
    ``channel``, ``security_id``, ``timestamp``, ``received`` and every field
    of the record.
    Needs pandas (Debian's python3-pandas); ImportError when it is missing."""
    try:
        import pandas
    except ImportError as e:
        raise ImportError("qel.to_dataframe needs pandas (Debian package python3-pandas)") from e
    rows = []
    for r in records:
        row = {"type": r.type, "site_type": r.site_type, "channel": r.channel, "security_id": r.security_id,
               "timestamp": r.timestamp, "received": r.received}
        row.update(r.fields)
        rows.append(row)
    return pandas.DataFrame(rows)
