# The compiled half of qel_gateway_client: scripts use the companion module
# (qel_gateway_client), whose stubs describe the same functions.
from typing import Any

def __getattr__(name: str) -> Any: ...
