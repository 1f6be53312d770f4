from kelo_clips.core.loops import LoopStep
from sample_domains import record

STEPS = (
    LoopStep("discovery", 20, record("alpha tick")),
    LoopStep("publishing", 10, record("alpha deliver")),
)
