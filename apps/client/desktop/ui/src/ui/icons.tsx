// The interface's one icon set: Lucide's line icons, 16 px and hidden from
// assistive technology unless given a label. The names are the ones the pages
// use; `GoogleMark` is the provider's own four-colour mark, not an icon of the set.

import type { SVGProps } from 'react';
import {
  ArrowLeft,
  ArrowRight,
  ArrowUp,
  Bell,
  Book,
  Brain,
  Check,
  ChevronDown,
  ChevronRight,
  Circle,
  CircleAlert,
  CircleHelp,
  Clock,
  Code,
  Copy,
  Download,
  Ellipsis,
  ExternalLink,
  Eye,
  EyeOff,
  File,
  FileText,
  Globe,
  History,
  Image,
  Info,
  KeyRound,
  Keyboard,
  LoaderCircle,
  Lock,
  LogOut,
  Mail,
  MessageCircle,
  Mic,
  Monitor,
  Moon,
  Palette,
  PanelsTopLeft,
  Paperclip,
  Pause,
  Pencil,
  Play,
  Plug,
  Plus,
  Quote,
  RefreshCw,
  RotateCcw,
  Search,
  Settings,
  Shield,
  SlidersVertical,
  Sparkles,
  Square,
  Star,
  Sun,
  Trash2,
  TriangleAlert,
  User,
  X,
  type LucideIcon,
  type LucideProps,
} from 'lucide-react';

export type IconProps = LucideProps;

function icon(Shape: LucideIcon, extraClass = '') {
  function Icon({ size = 16, className, ...props }: IconProps) {
    const named = props['aria-label'] !== undefined || props['aria-labelledby'] !== undefined;
    const classes = [extraClass, className].filter(Boolean).join(' ') || undefined;
    return <Shape size={size} aria-hidden={named ? undefined : true} className={classes} {...props} />;
  }
  return Icon;
}

export const ArrowLeftIcon = icon(ArrowLeft);
export const ChevronDownIcon = icon(ChevronDown);
export const CheckIcon = icon(Check);
export const SettingsIcon = icon(Settings);
export const PlusIcon = icon(Plus);
export const BookIcon = icon(Book);
export const UserIcon = icon(User);
export const LockIcon = icon(Lock);
export const MailIcon = icon(Mail);
export const KeyIcon = icon(KeyRound);
export const EyeIcon = icon(Eye);
export const EyeOffIcon = icon(EyeOff);
export const ShieldIcon = icon(Shield);
export const HelpIcon = icon(CircleHelp);
export const LogOutIcon = icon(LogOut);
export const ChevronRightIcon = icon(ChevronRight);
export const AlertIcon = icon(CircleAlert);
export const XIcon = icon(X);
export const DownloadIcon = icon(Download);
export const HistoryIcon = icon(History);
export const InfoIcon = icon(Info);
export const TriangleIcon = icon(TriangleAlert);
export const CircleIcon = icon(Circle);
export const CopyIcon = icon(Copy);
export const PencilIcon = icon(Pencil);
export const StarIcon = icon(Star);
export const ExternalLinkIcon = icon(ExternalLink);
export const ArrowRightIcon = icon(ArrowRight);
export const QuoteIcon = icon(Quote);
export const FileIcon = icon(File);
export const FileTextIcon = icon(FileText);
export const ImageIcon = icon(Image);
export const CodeIcon = icon(Code);
export const SquareIcon = icon(Square);
export const ArrowUpIcon = icon(ArrowUp);
export const PaperclipIcon = icon(Paperclip);
export const GlobeIcon = icon(Globe);
export const PlugIcon = icon(Plug);
export const SpinnerIcon = icon(LoaderCircle, 'animate-spin');

export const SlidersGlyph = icon(SlidersVertical);
export const PaletteGlyph = icon(Palette);
export const PanelsGlyph = icon(PanelsTopLeft);
export const FileGlyph = icon(File);
export const BrainGlyph = icon(Brain);
export const BellGlyph = icon(Bell);
export const ShieldGlyph = icon(Shield);
export const LockGlyph = icon(Lock);
export const SunGlyph = icon(Sun);
export const MoonGlyph = icon(Moon);
export const MonitorGlyph = icon(Monitor);
export const RefreshGlyph = icon(RefreshCw);
export const TrashGlyph = icon(Trash2);
export const RotateGlyph = icon(RotateCcw);
export const SparklesGlyph = icon(Sparkles);
export const KeyboardGlyph = icon(Keyboard);
export const ChatGlyph = icon(MessageCircle);
export const GearGlyph = icon(Settings);
export const MicGlyph = icon(Mic);
export const PlayGlyph = icon(Play);
export const PauseGlyph = icon(Pause);
export const PlusGlyph = icon(Plus);
export const ClockGlyph = icon(Clock);
export const DotsGlyph = icon(Ellipsis);
export const SearchGlyph = icon(Search);
export const BookGlyph = icon(Book);
export const CheckGlyph = icon(Check);
export const ChevronGlyph = icon(ChevronRight);
export const AlertGlyph = icon(TriangleAlert);

/** The provider's four-colour mark (drawn in its own colours). */
export const GoogleMark = (props: SVGProps<SVGSVGElement>) => (
  <svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="16" height="16" aria-hidden="true" {...props}>
    <path fill="#4285F4" d="M22.56 12.25c0-.78-.07-1.53-.2-2.25H12v4.26h5.92a5.06 5.06 0 0 1-2.2 3.32v2.77h3.57c2.08-1.92 3.27-4.74 3.27-8.1z" />
    <path fill="#34A853" d="M12 23c2.97 0 5.46-.98 7.28-2.66l-3.57-2.77c-.98.66-2.23 1.06-3.71 1.06-2.86 0-5.29-1.93-6.16-4.53H2.18v2.84A11 11 0 0 0 12 23z" />
    <path fill="#FBBC05" d="M5.84 14.09A6.6 6.6 0 0 1 5.49 12c0-.73.13-1.43.35-2.09V7.07H2.18A11 11 0 0 0 1 12c0 1.78.43 3.45 1.18 4.93l3.66-2.84z" />
    <path fill="#EA4335" d="M12 5.38c1.62 0 3.06.56 4.21 1.64l3.15-3.15C17.45 2.09 14.97 1 12 1A11 11 0 0 0 2.18 7.07l3.66 2.84C6.71 7.31 9.14 5.38 12 5.38z" />
  </svg>
);
