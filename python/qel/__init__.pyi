# Type stub of the package's public names; their full annotations are in the
# (annotated) modules they come from.
from ._client import QUERY_KINDS as QUERY_KINDS
from ._client import Client as Client
from ._client import State as State
from ._client import StateEvent as StateEvent
from ._client import active_client as active_client
from ._errors import Error as Error
from ._errors import ErrorCode as ErrorCode
from ._errors import LoginError as LoginError
from ._errors import QueryError as QueryError
from ._errors import SlowConsumerWarning as SlowConsumerWarning
from ._errors import SubscribeError as SubscribeError
from ._errors import code_name as code_name
from ._records import EXCHANGE_TZ as EXCHANGE_TZ
from ._records import Record as Record
from ._records import md_datetime as md_datetime
from ._records import to_dataframe as to_dataframe

__all__: list[str]
__version__: str
